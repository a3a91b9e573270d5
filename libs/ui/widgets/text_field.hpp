// The one text entry of the user interface, over the toolkit's TextEdit.
//
// On top of the toolkit's field it adds: the text as it was when editing
// began, so Escape can put it back; one outcome per edit (submitted with
// Enter, ended by leaving the field, cancelled with Escape); select-all on
// focus that waits for the button's release so a dragged selection stays;
// a translated context menu (Cut, Copy, Paste, Select All) whose actions
// survive the focus loss the menu click causes; the registry entry under
// the field's id salt; and the accessibility label.
//
//   ui::text_field::TextField f("renameField", name);
//   f.select_on_focus = true;
//   auto r = f.hint("Name").show(ui);
//   if (r.outcome == ui::text_field::Outcome::Submitted) rename(name);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gui/ui.hpp"

namespace ui::text_field {

enum class Outcome : std::uint8_t { Submitted, FocusLost, Cancelled };

// Action: a context-menu action done at the start of the next frame.
enum class Action : std::uint8_t { Cut, Copy, Paste, SelectAll, Refocus };

// Memo: what a field remembers between passes.
struct Memo {
  std::optional<std::string> saved;  // the text when the current edit began
  std::uint64_t pass = 0;            // the pass the field was last shown in
  bool menu_open = false;
  bool refocus_pending = false;
  bool press_pending = false;
  std::optional<Action> pending;
  bool operator==(const Memo&) const = default;
};

struct TextFieldResponse {
  gui::Response response;
  std::optional<Outcome> outcome;
  // engaged: focused, its menu open, a menu action pending, or the focus
  // expected back from the menu.
  bool engaged = false;
  // limited: text typed or pasted in this pass was left out at the limit.
  bool limited = false;
};

struct TextField {
  TextField(std::string_view id_salt, std::string& text) : id_salt(id_salt), text(&text) {}

  std::optional<std::size_t> rows;
  std::optional<gui::FontId> font;
  std::optional<std::string> hint_text;
  std::optional<std::string> label_text;
  std::optional<float> width;
  std::optional<gui::Color32> text_colour;
  std::string id_salt;
  std::string* text;
  bool multiline = false;
  bool select_on_focus = false;
  bool focus_now = false;
  bool framed = true;
  // show_end: while not edited, a text wider than the field shows its end
  // ("…/Exports/2027"), as a path is read.
  bool show_end = false;
  std::optional<gui::Margin> margin;
  std::optional<gui::Align> alignment;
  // max_length: the most characters (bytes of UTF-8 with `max_bytes`) the
  // field takes; what is typed or pasted beyond it is left out.
  std::optional<std::size_t> max_length;
  bool max_bytes = false;

  TextField& hint(std::string h) {
    hint_text = std::move(h);
    return *this;
  }
  TextField& label(std::string l) {
    label_text = std::move(l);
    return *this;
  }
  // show: draws the field for this frame. Call once per frame while the
  // field is visible.
  TextFieldResponse show(gui::Ui& ui) const;
};

// field_id: the id of the field with this salt (wherever it is drawn).
gui::Id field_id(std::string_view id_salt);
// select_all: the whole text selected, the cursor at its end.
void select_all(gui::Context& ctx, gui::Id id, const std::string& text);
// menu: the context menu's entries; an activated entry becomes `pending`.
void menu(gui::Ui& ui, std::string_view id_salt, const std::string& text, gui::Id id, std::optional<Action>& pending);
// was_editing: the field with this salt was being edited in the pass
// before `pass` (the shortcut handler leaves Escape to it).
bool was_editing(gui::Context& ctx, std::string_view id_salt, std::uint64_t pass);

}  // namespace ui::text_field
