// The colour-label names dialog: the five names, the known label sets as
// buttons that fill them, and an optional set name to save them under.
#include "engine/cmd/organize/labels.hpp"
#include "ui/app/app.hpp"
#include "ui/dialogs/bodies.hpp"
#include "ui/dialogs/controls.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/widgets/text_field.hpp"

namespace ui::dialogs {

// Draws one frame of the form. The open dialog's record holds all the state that lasts between
// frames: the set buttons and the text fields both edit it in place. Nothing is drawn when the
// dialog holds another kind of record.
void label_names_body(gui::Ui& ui, state::Dialog& dialog, DrawFrame& frame) {
  auto* d = dialog.get<state::dialogs::LabelNames>();
  if (!d) return;
  // Pads a short list with empty names and drops extras, so a frame starts with one name per
  // colour.
  d->names.resize(5);
  // The row's lambda keeps pointers into this value, so it must outlive the call below.
  json::Value sets = engine::cmd::manage::label_sets_json(frame.app.session);
  field(ui, "Set", [&](gui::Ui& row) {
    row.style_mut().spacing.item_spacing.x = 4;
    const json::Value* list = sets.find("sets");
    if (!list || !list->is_array()) return;
    for (const json::Value& set : list->as_array()) {
      const json::Value* n = set.find("name");
      const std::string name = n && n->if_string() ? *n->if_string() : std::string();
      if (widgets::name_button(row, "labelSet-" + name, i18n::label_set_text(name), false).is_clicked()) {
        std::vector<std::string> names;
        // An entry that is not a string becomes an empty name instead of being skipped, which
        // keeps later names on their own colours.
        if (const json::Value* ns = set.find("names"); ns && ns->is_array())
          for (const json::Value& e : ns->as_array()) names.push_back(e.if_string() ? *e.if_string() : std::string());
        // Replaces the whole list, whatever its length. A set of three names leaves three entries
        // until the resize of the next frame adds two empty ones.
        d->names = std::move(names);
      }
    }
  });
  struct Row {
    const char* name;
    const char* id;
    std::uint32_t rgb;
  };
  // The order is the meaning: row i edits names[i].
  static constexpr Row kRows[] = {{"Red", "field:labelName-red", 0xDE4848},
                                  {"Yellow", "field:labelName-yellow", 0xE8C43A},
                                  {"Green", "field:labelName-green", 0x58B05C},
                                  {"Blue", "field:labelName-blue", 0x4882DE},
                                  {"Purple", "field:labelName-purple", 0x9E64D2}};
  // The second bound matters right after a set button has put in a shorter list.
  for (std::size_t i = 0; i < 5 && i < d->names.size(); ++i) {
    const Row& r = kRows[i];
    field(ui, r.name, [&](gui::Ui& row) {
      auto [dot, resp] = row.allocate_exact_size(gui::vec2(14, 14), gui::Sense::hover());
      (void)resp;
      // Unpacks 0xRRGGBB: 0xDE4848 gives 222, 72, 72.
      row.painter().circle_filled(dot.center(), 6,
                                  gui::Color32::from_rgb(r.rgb >> 16, (r.rgb >> 8) & 0xff, r.rgb & 0xff));
      text_field::TextField f(r.id, d->names[i]);
      f.hint(std::string(i18n::tr(r.name)));
      f.label(std::string(i18n::tr(r.name)));
      f.width = row.available_width();
      f.show(row);
    });
  }
  field(ui, "Save as set", [&](gui::Ui& row) {
    text_field::TextField f("field:labelSetName", d->setName);
    f.hint(std::string(i18n::tr("Optional name")));
    f.label(std::string(i18n::tr("Save as set")));
    f.width = row.available_width();
    f.show(row);
  });
  note(ui,
       std::string(i18n::tr("Names appear in the label menu, the filter bar and the Info panel, and are written to "
                            "XMP. Empty = the colour's name.")),
       frame.tokens.text_muted);
}

}  // namespace ui::dialogs
