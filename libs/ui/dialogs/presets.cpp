// The preset, copy and paste dialogs: a name and group for a new preset,
// and the checklist of the twenty settings groups shared by all three.
#include <algorithm>

#include "develop/groups.hpp"
#include "gui/widgets.hpp"
#include "ui/app/app.hpp"
#include "ui/dialogs/bodies.hpp"
#include "ui/dialogs/controls.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/widgets/text_field.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::dialogs {

namespace {

// group_checklist: All and None, then one box per settings group; the
// list keeps the ticked groups' JSON names in table order.
void group_checklist(gui::Ui& ui, std::vector<std::string>& groups) {
  using develop::presets::kSettingsGroupNames;
  ui.horizontal([&](gui::Ui& row) {
    if (widgets::text_button(row, "groupsAll", "All", false).is_clicked())
      groups.assign(kSettingsGroupNames.begin(), kSettingsGroupNames.end());
    if (widgets::text_button(row, "groupsNone", "None", false).is_clicked()) groups.clear();
  });
  std::vector<std::string> ticked;
  for (std::size_t i = 0; i < kSettingsGroupNames.size(); ++i) {
    const std::string name(kSettingsGroupNames[i]);
    bool on = std::find(groups.begin(), groups.end(), name) != groups.end();
    const auto g = static_cast<develop::presets::SettingsGroup>(i);
    check(ui, "check:group-" + name, on, std::string(i18n::tr(develop::presets::group_label(g))));
    if (on) ticked.push_back(name);
  }
  groups = std::move(ticked);
}

// labelled_text: a labelled one-line field; a text too long for the room
// beside its label (a group's name in a narrow dialog) puts the field
// under the label, as wide as the dialog, so that it shows whole.
void labelled_text(gui::Ui& ui, std::string_view label, std::string_view id, std::string& text) {
  gui::Context& ctx = ui.ctx();
  const float label_w = std::max(
      kLabelCell, widgets::one_line(ctx, i18n::tr(label), gui::FontId::proportional(12.5f), {}, 1e6f)->size().x);
  const float text_w = ctx.layout(text, ctx.style().font(gui::TextStyle::Body), {}, 1e9f)->size().x + 8;
  const auto show = [&](gui::Ui& row) {
    text_field::TextField f(id, text);
    f.width = row.available_width();
    f.show(row);
  };
  if (text_w <= ui.available_width() - label_w - ui.spacing().item_spacing.x) {
    field(ui, label, show);
    return;
  }
  row_label(ui, label);
  show(ui);
}

}  // namespace

void preset_groups_body(gui::Ui& ui, state::Dialog& dialog, DrawFrame&) {
  if (auto* d = dialog.get<state::dialogs::CreatePreset>()) {
    labelled_text(ui, "Name", "field:presetName", d->name);
    labelled_text(ui, "Group", "field:presetGroup", d->group);
    ui.add_space(6);
    group_checklist(ui, d->groups);
  } else if (auto* c = dialog.get<state::dialogs::CopySettings>()) {
    group_checklist(ui, c->groups);
  } else if (auto* p = dialog.get<state::dialogs::PasteSettings>()) {
    group_checklist(ui, p->groups);
  }
}

}  // namespace ui::dialogs
