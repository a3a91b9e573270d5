// The selected mask's components: one row per component with its kind and
// operation, its menu (invert, duplicate, delete, the operation), and the
// menu that adds a component of a kind.
#include <array>

#include "gui/containers.hpp"
#include "gui/widgets.hpp"
#include "ui/app/app.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/panels/masking/masking.hpp"
#include "ui/widgets/icons.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::masking {
namespace components_impl {

using develop::settings::MaskOp;

constexpr std::array<std::string_view, 13> kKindLabels = {
    "Brush", "Linear", "Radial", "Color", "Luminance", "Depth", "Subject",
    "Sky",   "Background", "Object", "Describe", "People", "Landscape"};

std::string_view op_label(MaskOp op) {
  switch (op) {
    case MaskOp::Subtract: return "Subtract";
    case MaskOp::Intersect: return "Intersect";
    case MaskOp::Add: break;
  }
  return "Add";
}

void component_actions(OmbrevalisApp& app, gui::Ui& ui, std::uint32_t mask, std::size_t index) {
  const auto act = [&](std::string_view label, std::string_view action, std::optional<std::string_view> op) {
    if (!ui.button(std::string(i18n::tr(label))).is_clicked()) return;
    json::Object p{{"id", static_cast<std::uint64_t>(mask)},
                   {"component", static_cast<std::uint64_t>(index)},
                   {"action", std::string(action)}};
    if (op) p.insert_or_assign("op", std::string(*op));
    send(app, "mask.component", json::Value(std::move(p)));
    gui::close_popup(ui.ctx());
  };
  act("Invert", "invert", std::nullopt);
  act("Duplicate", "duplicate", std::nullopt);
  ui.separator();
  act("Add", "op", "add");
  act("Subtract", "op", "subtract");
  act("Intersect", "op", "intersect");
  ui.separator();
  act("Delete", "delete", std::nullopt);
}

}  // namespace components_impl

void component_menu(OmbrevalisApp& app, gui::Ui& ui, std::string_view operation) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kKinds = {{
      {"object", "Object"},       {"prompt", "Describe"}, {"subject", "Subject"}, {"sky", "Sky"},
      {"background", "Background"}, {"brush", "Brush"},   {"linear", "Linear"},   {"radial", "Radial"},
      {"luminanceRange", "Luminance"}, {"colorRange", "Color"},
  }};
  gui::Context& ctx = ui.ctx();
  for (const auto& [kind, label] : kKinds) {
    const gui::Response r = ui.button(std::string(i18n::tr(label)));
    widgets::register_widget(ctx, "componentMenu:" + std::string(operation) + ":" + std::string(kind), r.rect);
    if (!r.is_clicked()) continue;
    gui::close_popup(ctx);
    if (kind == "object") {
      start_object(app, ctx, operation);
    } else if (kind == "prompt") {
      start_describe(app, ctx, operation);
    } else if (kind == "brush") {
      send(app, "tool.brush", json::Object{{"op", std::string(operation)}});
    } else {
      if (auto e = send(app, "mask.addComponent", json::Object{{"kind", std::string(kind)}, {"op", std::string(operation)}}))
        app.toast_error(&ctx, *e);
      else if (kind == "linear" || kind == "radial" || kind == "colorRange")
        app.state.tool = std::string(kind);
    }
  }
}

void components(OmbrevalisApp& app, gui::Ui& ui, const develop::settings::Mask& mask) {
  using namespace components_impl;
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ui.ctx());
  gui::Context& ctx = ui.ctx();
  ui.label(std::string(i18n::tr("Components")));
  for (std::size_t i = 0; i < mask.components.size(); ++i) {
    const auto& c = mask.components[i];
    auto [rect, r] = ui.allocate_exact_size(gui::vec2(ui.available_width(), 26), gui::Sense::click());
    widgets::register_widget(ctx, "component:" + std::to_string(i), rect);
    const std::string_view kind = kKindLabels[c.shape.kind.index()];
    const std::string text = c.name ? *c.name : std::string(i18n::tr(kind));
    if (ui.is_visible()) {
      gui::Painter p = ui.painter();
      if (r.hovered) p.rect_filled(rect, gui::CornerRadius::same(4), t.control_hover);
      p.text(gui::pos2(rect.min.x + 8, rect.center().y), gui::Align2::left_center(), text,
             gui::FontId::proportional(12.5f), c.invert ? t.text_muted : t.text);
      p.text(gui::pos2(rect.max.x - 8, rect.center().y), gui::Align2::right_center(),
             std::string(i18n::tr(op_label(c.op))), gui::FontId::proportional(11), t.text_muted);
    }
    gui::context_menu(r, [&](gui::Ui& menu) { component_actions(app, menu, mask.id, i); });
    range_controls(app, ui, i, c);
  }
}

}  // namespace ui::panels::masking
