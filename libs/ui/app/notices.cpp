// Preview-only notices: a raw whose sensor data cannot be decoded is edited
// from the camera's embedded JPEG; the notice says so and why.
#include <array>

#include "gui/containers.hpp"
#include "ui/i18n/i18n.hpp"
#include "gui/widgets.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::widgets {
namespace {

// The opening parenthesis is part of the match, so only a reason that starts with this name and
// goes straight on to a bracketed detail gets the text below.
constexpr std::string_view kNikonHe = "Nikon High Efficiency NEF (";
constexpr std::string_view kNikonHeText =
    "Nikon High Efficiency NEF (HE / HE★) uses intoPIX TicoRAW compression. Kessimbra Veloro does not currently "
    "have a license for this codec, so only the camera's embedded JPEG preview is available, not the raw sensor "
    "data. To edit raw data, shoot Lossless compressed NEF or convert existing HE files to DNG using a licensed "
    "converter.";

}  // namespace

// Cuts the reason at its first " (" and trims blanks at both ends: "Some NEF (mode 3)" gives "Some
// NEF". Without a bracket find returns npos, so the whole reason stays. The result is a view into
// `reason` and must not outlive it.
std::string_view preview_only_variant(std::string_view reason) {
  std::string_view v = reason.substr(0, reason.find(" ("));
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!v.empty() && ws(v.front())) v.remove_prefix(1);
  while (!v.empty() && ws(v.back())) v.remove_suffix(1);
  return v;
}

// kNikonHeText has no placeholder and is returned whole. Any other reason is cut to its variant
// before it fills the general text, so its bracketed detail shows only in the hover text.
std::string preview_only_explanation(std::string_view reason) {
  if (reason.starts_with(kNikonHe)) return std::string(i18n::tr(kNikonHeText));
  return i18n::fill(i18n::tr("Kessimbra Veloro can't decode this raw variant yet ({}). You're editing the camera's "
                            "embedded JPEG preview, which already includes the camera's picture style (e.g. "
                            "Monochrome) and white balance."),
                    {preview_only_variant(reason)});
}

std::string preview_only_hover(std::string_view reason) { return i18n::fill(i18n::tr("Decoder: {}"), {reason}); }

void preview_only_notice(gui::Ui& ui, std::string_view id, std::string_view reason) {
  theme::Tokens t = theme::Tokens::get_or_charcoal(ui.ctx());
  gui::Frame frame;
  frame.fill = t.surface_sunken;
  frame.stroke = gui::Stroke{1, times(t.warning, 0.45f)};
  frame.radius = gui::CornerRadius::same(6);
  frame.inner_margin = gui::Margin{10, 10, 8, 9};
  std::string explanation = preview_only_explanation(reason);
  gui::Response r = frame.show(ui, [&](gui::Ui& inner) {
    // The frame spans the whole width, whatever its text.
    inner.allocate_space(gui::vec2(inner.available_width(), 0));
    inner.horizontal([&](gui::Ui& row) {
      // The icon's space is taken even when the row is not visible and nothing is painted, so the
      // layout stays the same.
      gui::Rect icon = row.allocate_space(gui::Vec2::splat(16));
      if (row.is_visible()) icons::paint_with(row.painter(), icon, icons::Icon::Info, t.warning);
      gui::widgets::LabelOptions o;
      o.font = theme::Tokens::semibold(12.5f);
      o.color = t.text_strong;
      o.wrap = false;
      gui::widgets::label(row, std::string(i18n::tr("Preview only")), o);
    });
    inner.add_space(2);
    gui::widgets::LabelOptions o;
    o.font = gui::FontId::proportional(11.5f);
    o.color = t.text;
    o.wrap = true;
    gui::widgets::label(inner, explanation, o);
  });
  // Comes after show because the hover area is the finished frame's rectangle. The id joins the
  // parent's id, "previewOnly" and `id`, so two notices in one parent need different ids to keep
  // their hover states apart.
  gui::Response hover = ui.interact(r.rect, ui.id().with("previewOnly").with(id), gui::Sense::hover());
  gui::on_hover_text(hover, preview_only_hover(reason));
  hover.widget_info(gui::Role::Label, std::string(i18n::tr("Preview only: editing the camera's embedded JPEG")));
  register_widget(ui.ctx(), "notice:previewOnly:" + std::string(id), r.rect);
}

}  // namespace ui::widgets
