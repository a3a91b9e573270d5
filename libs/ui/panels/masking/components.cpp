// The selected mask's components: one row per component with its kind and
// operation, its menu (invert, duplicate, delete, the operation), and the
// menu that adds a component of a kind.
#include <array>

#include "gui/containers.hpp"
#include "gui/text_edit.hpp"
#include "gui/widgets.hpp"
#include "ui/app/app.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/panels/masking/masking.hpp"
#include "ui/widgets/icons.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::masking {

// The labels of the row menu's duplicate and delete entries, with the mask's name.
std::string duplicate_label(std::string_view n, i18n::Locale locale) {
  return i18n::fill(i18n::tr(locale, "Duplicate \"{}\""), {n});
}

// The caller passes last as true when the mask has a single component, and the label then warns
// that the mask goes with it.
std::string delete_label(std::string_view n, bool last, i18n::Locale locale) {
  return i18n::fill(i18n::tr(locale, last ? "Delete \"{}\" (and the mask)" : "Delete \"{}\""), {n});
}

namespace components_impl {

using develop::settings::MaskOp;

// Indexed by shape.kind.index(), so the order must match the order of the shape kinds, and a new
// kind needs its label at the same position. row_icon in list.cpp relies on the same numbering.
constexpr std::array<std::string_view, 13> kKindLabels = {
    "Brush", "Linear", "Radial", "Color", "Luminance", "Depth", "Subject",
    "Sky",   "Background", "Object", "Describe", "People", "Landscape"};

// Returns the English text, which the caller translates. Add leaves the switch for the final
// return, so there is a result for any value.
std::string_view op_label(MaskOp op) {
  switch (op) {
    case MaskOp::Subtract: return "Subtract";
    case MaskOp::Intersect: return "Intersect";
    case MaskOp::Add: break;
  }
  return "Add";
}

// Renaming: the component whose row is the name editor.
struct Renaming {
  std::uint32_t mask = 0;
  // The position in the mask's component list, which identifies a component only together with the
  // mask id.
  std::size_t index = 0;
  std::string text;
};
// Differs from the id list.cpp uses for mask names, so the two editors keep separate states.
const gui::Id kRenaming = gui::Id("masking-renaming-component");

// Takes its own copy of the state because the name field edits the text in place. While editing
// goes on, the copy is stored again each frame, or the typed letters would be lost; cancel and
// commit both store an empty optional, which brings the normal row back. The name is sent exactly
// as typed.
void rename_row(OmbrevalisApp& app, gui::Ui& ui, Renaming editing) {
  gui::Context& ctx = ui.ctx();
  switch (inline_name_field(ui, "componentRename:" + std::to_string(editing.index), editing.text)) {
    case NameField::Editing: ctx.data().insert(kRenaming, std::optional<Renaming>(std::move(editing))); return;
    case NameField::Cancelled: ctx.data().insert(kRenaming, std::optional<Renaming>()); return;
    case NameField::Committed:
      ctx.data().insert(kRenaming, std::optional<Renaming>());
      send(app, "mask.component",
           json::Object{{"id", static_cast<std::uint64_t>(editing.mask)},
                        {"component", static_cast<std::uint64_t>(editing.index)},
                        {"action", "rename"},
                        {"name", editing.text}});
      return;
  }
}

}  // namespace components_impl

void component_row_menu(OmbrevalisApp& app, gui::Ui& ui, std::uint32_t mask, std::size_t index,
                        const std::string& name, std::size_t count) {
  using namespace components_impl;
  // Draws one entry and, on a click, sends mask.component and closes the menu. For component 2 of
  // mask 5, the Subtract entry under Mode sends id 5, component 2, action "op" and op "subtract";
  // entries without an op leave that field out.
  const auto act = [&](gui::Ui& in, const std::string& label, std::string_view action,
                       std::optional<std::string_view> op) {
    if (!in.button(std::string(i18n::tr(label))).is_clicked()) return;
    json::Object p{{"id", static_cast<std::uint64_t>(mask)},
                   {"component", static_cast<std::uint64_t>(index)},
                   {"action", std::string(action)}};
    if (op) p.insert_or_assign("op", std::string(*op));
    send(app, "mask.component", json::Value(std::move(p)));
    gui::close_popup(ui.ctx());
  };
  const i18n::Locale locale = i18n::language();
  act(ui, "Invert", "invert", std::nullopt);
  act(ui, duplicate_label(name, locale), "duplicate", std::nullopt);
  // The first component has no Mode entry, so its operation cannot be changed from this menu.
  if (index != 0)
    gui::menu_button(ui, std::string(i18n::tr("Mode")), [&](gui::Ui& m) {
      act(m, "Add", "op", "add");
      act(m, "Subtract", "op", "subtract");
      act(m, "Intersect", "op", "intersect");
    });
  // This and the Subtract menu below start a new component with that operation; they do not change
  // the row's own one, and neither its index nor the mask id is passed on.
  gui::menu_button(ui, std::string(i18n::tr("Intersect with")),
                   [&](gui::Ui& m) { component_menu(app, m, "intersect"); });
  gui::menu_button(ui, std::string(i18n::tr("Subtract")), [&](gui::Ui& m) { component_menu(app, m, "subtract"); });
  ui.separator();
  if (ui.button(std::string(i18n::tr("Rename…"))).is_clicked()) {
    // The editor starts with the text the row shows, which for an unnamed component is its
    // translated kind. components draws the editor in place of the row once it reads this state.
    ui.ctx().data().insert(kRenaming, std::optional<Renaming>(Renaming{mask, index, name}));
    gui::close_popup(ui.ctx());
  }
  act(ui, delete_label(name, count == 1, locale), "delete", std::nullopt);
}

// Shared by the row menu here and the "+" and "−" buttons in list.cpp; the operation is "add",
// "subtract" or "intersect". Object and Describe go through their start functions, which deal with
// a missing model; Brush only sends the tool command, and the other kinds are sent as a component
// at once.
void component_menu(OmbrevalisApp& app, gui::Ui& ui, std::string_view operation) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kKinds = {{
      {"object", "Object"},
      {"prompt", "Describe…"},
      {"brush", "Brush"},
      {"linear", "Linear Gradient"},
      {"radial", "Radial Gradient"},
      {"sky", "Sky"},
      {"subject", "Subject"},
      {"luminanceRange", "Luminance Range"},
  }};
  gui::Context& ctx = ui.ctx();
  const std::string op(operation);
  for (const auto& [kind, label] : kKinds) {
    // Brush is left out for intersect, so that menu has seven entries instead of eight.
    if (kind == "brush" && operation == "intersect") continue;
    const gui::Response r = ui.button(std::string(i18n::tr(label)));
    widgets::register_widget(ctx, "maskComp:" + op + ":" + std::string(kind), r.rect);
    if (!r.is_clicked()) continue;
    // A row chosen closes the menu (what it starts takes the keys next: the
    // Describe field, the brush).
    gui::close_popup(ctx);
    if (kind == "object") {
      start_object(app, ctx, operation);
    } else if (kind == "prompt") {
      start_describe(app, ctx, operation);
    } else if (kind == "brush") {
      send(app, "tool.brush", json::Object{{"op", op}});
    } else {
      send(app, "mask.addComponent", json::Object{{"op", op}, {"kind", std::string(kind)}});
    }
  }
}

// Draws each component as a clickable row with its context menu and range controls below, or as
// the name editor while it is being renamed.
void components(OmbrevalisApp& app, gui::Ui& ui, const develop::settings::Mask& mask) {
  using namespace components_impl;
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ui.ctx());
  gui::Context& ctx = ui.ctx();
  ui.label(std::string(i18n::tr("Components")));
  const auto renaming = ctx.data().get<std::optional<Renaming>>(kRenaming).value_or(std::nullopt);
  for (std::size_t i = 0; i < mask.components.size(); ++i) {
    const auto& c = mask.components[i];
    const std::string_view kind = kKindLabels[c.shape.kind.index()];
    const std::string text = c.name ? *c.name : std::string(i18n::tr(kind));
    // Both the mask and the index must match, or the same position in another mask would turn into
    // an editor too. The continue also leaves out the row's menu and range controls meanwhile.
    if (renaming && renaming->mask == mask.id && renaming->index == i) {
      rename_row(app, ui, *renaming);
      continue;
    }
    auto [rect, r] = ui.allocate_exact_size(gui::vec2(ui.available_width(), 26), gui::Sense::click());
    widgets::register_widget(ctx, "component:" + std::to_string(i), rect);
    // Only the painting depends on visibility; the space, the widget registration and the menu are
    // handled for hidden rows as well, so the layout stays the same.
    if (ui.is_visible()) {
      gui::Painter p = ui.painter();
      if (r.hovered) p.rect_filled(rect, gui::CornerRadius::same(4), t.control_hover);
      // An inverted component is recognised by its muted name.
      p.text(gui::pos2(rect.min.x + 8, rect.center().y), gui::Align2::left_center(), text,
             gui::FontId::proportional(12.5f), c.invert ? t.text_muted : t.text);
      p.text(gui::pos2(rect.max.x - 8, rect.center().y), gui::Align2::right_center(),
             std::string(i18n::tr(op_label(c.op))), gui::FontId::proportional(11), t.text_muted);
    }
    gui::context_menu(r, [&](gui::Ui& menu) {
      component_row_menu(app, menu, mask.id, i, text, mask.components.size());
    });
    range_controls(app, ui, i, c);
  }
}

}  // namespace ui::panels::masking
