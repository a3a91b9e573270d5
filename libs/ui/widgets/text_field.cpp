#include "ui/widgets/text_field.hpp"

#include "gui/containers.hpp"
#include "gui/text_edit.hpp"
#include "gui/widgets.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/menus/menubar.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::text_field {
namespace {

#ifdef __APPLE__
constexpr bool kMacSymbols = true;
#else
constexpr bool kMacSymbols = false;
#endif

gui::Id memo_id(gui::Id id) { return id.with("memo"); }

// focus: gives the field the keyboard focus at once (a request would only
// take effect in the next pass).
void focus(gui::Context& ctx, gui::Id id) {
  gui::FocusState& f = ctx.memory().focus;
  f.requested.reset();
  if (f.focused == id) return;
  if (!f.focused.is_null()) f.lost = f.focused;
  f.focused = id;
  f.gained = id;
  f.filter = {};
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// cursor_of: read in place (a field's state holds its whole undo history).
std::optional<gui::CursorRange> cursor_of(gui::Context& ctx, gui::Id id) {
  const gui::TextEditState* st = ctx.data().get_ptr<gui::TextEditState>(id);
  return st ? st->cursor_range() : std::nullopt;
}

}  // namespace

gui::Id field_id(std::string_view id_salt) { return gui::Id("zv-text-field").with(id_salt); }

void select_all(gui::Context& ctx, gui::Id id, const std::string& text) {
  gui::TextEditState st = gui::TextEditState::load(ctx, id).value_or(gui::TextEditState{});
  st.set_cursor_range(gui::CursorRange::select_all(text));
  st.store(ctx, id);
}

bool was_editing(gui::Context& ctx, std::string_view id_salt, std::uint64_t pass) {
  auto memo = ctx.data().get<Memo>(memo_id(field_id(id_salt)));
  return memo && memo->saved && memo->pass + 1 == pass;
}

void menu(gui::Ui& ui, std::string_view id_salt, const std::string& text, gui::Id id, std::optional<Action>& pending) {
  gui::Context& ctx = ui.ctx();
  auto range = cursor_of(ctx, id);
  bool selection = range && !range->is_empty();
  struct Entry {
    const char* key;
    const char* label;
    const char* shortcut;
    bool enabled;
    Action action;
  };
  const Entry entries[] = {
      {"cut", "Cut", "Cmd+X", selection, Action::Cut},
      {"copy", "Copy", "Cmd+C", selection, Action::Copy},
      {"paste", "Paste", "Cmd+V", true, Action::Paste},
      {"selectAll", "Select All", "Cmd+A", !text.empty(), Action::SelectAll},
  };
  for (const Entry& e : entries) {
    if (e.action == Action::SelectAll) ui.separator();
    gui::Response r;
    ui.add_enabled_ui(e.enabled, [&](gui::Ui& row) {
      gui::widgets::ButtonOptions opt;
      opt.frame = false;
      opt.shortcut_text = menubar::shortcut_text(e.shortcut, kMacSymbols);
      r = gui::widgets::button(row, std::string(i18n::tr(e.label)), opt);
    });
    widgets::register_widget(ctx, std::string(id_salt) + ":" + e.key, r.rect);
    if (r.is_clicked()) {
      pending = e.action;
      gui::close_popup(ctx);
    }
  }
}

TextFieldResponse TextField::show(gui::Ui& ui) const {
  gui::Context& ctx = ui.ctx();
  const gui::Id id = field_id(id_salt);
  const std::uint64_t pass = ctx.cumulative_pass_nr();
  std::string& value = *text;

  // 1. The memo, when the field was shown in the previous pass (kept in
  // place: nothing else reads it while the field is drawn).
  Memo& memo = ctx.data().get_or_default<Memo>(memo_id(id));
  if (memo.pass + 1 != pass) memo = Memo{};
  memo.pass = pass;
  const bool menu_was_open = memo.menu_open;

  // 2. Focus now.
  if (focus_now) {
    memo.saved = value;
    memo.press_pending = false;
    focus(ctx, id);
    select_all(ctx, id, value);
  }
  // 3. A context-menu action chosen in the last pass.
  if (memo.pending) {
    Action action = *memo.pending;
    memo.pending.reset();
    focus(ctx, id);
    switch (action) {
      case Action::Cut: ctx.input_mut().events.push_back(gui::Event::Cut{}); break;
      case Action::Copy: ctx.input_mut().events.push_back(gui::Event::Copy{}); break;
      case Action::Paste: ctx.send_viewport_cmd(gui::ViewportCommand::RequestPaste{}); break;
      case Action::SelectAll: select_all(ctx, id, value); break;
      case Action::Refocus: break;
    }
  }

  // 4. The toolkit's field, and what it had before this pass's input.
  gui::TextEdit edit = multiline ? gui::TextEdit::multiline(value) : gui::TextEdit::singleline(value);
  edit.id(id).frame(framed);
  if (rows) edit.desired_rows(*rows);
  if (hint_text) edit.hint_text(*hint_text);
  if (width) edit.desired_width(*width);
  edit.shows_end(show_end);
  if (text_colour) edit.text_color(*text_colour);
  if (font) edit.font(*font);
  if (margin) edit.margin(*margin);
  if (alignment) edit.horizontal_align(*alignment);
  if (max_length) edit.limit(*max_length, max_bytes);
  // 5. The accessibility label: the label, else the hint, when not blank.
  std::string access = label_text ? *label_text : hint_text.value_or("");
  edit.label(blank(access) ? std::string() : std::move(access));
  const bool escape = ctx.input().key_pressed(gui::Key::Escape);
  const bool enter = ctx.input().key_pressed(gui::Key::Enter);
  const std::optional<gui::CursorRange> before = cursor_of(ctx, id);
  const std::string text_before = focus_now ? value : std::string();  // read by step 8 only

  gui::TextEditOutput out = edit.show(ui);
  gui::Response& r = out.response;
  bool has_focus = r.has_focus;

  // 6. A right-click (or the menu) keeps the cursor the menu acts on.
  const auto& ptr = ctx.input().pointer;
  bool secondary = ptr.button_down(gui::PointerButton::Secondary) || ptr.button_released(gui::PointerButton::Secondary);
  bool over = ui.rect_contains_pointer(r.rect);
  if ((secondary && over) || (menu_was_open && !has_focus)) {
    if (auto st = gui::TextEditState::load(ctx, id); st && st->cursor_range() != before) {
      st->set_cursor_range(before);
      st->store(ctx, id);
    }
  }
  // 7. Registry.
  widgets::register_widget(ctx, id_salt, r.rect);
  // 8. Focus now keeps the whole text selected until it is edited.
  if (focus_now && has_focus && value == text_before) select_all(ctx, id, value);
  // 9. Not focused and nothing pending: no edit in progress.
  if (!has_focus && !memo.menu_open && !memo.refocus_pending && !memo.pending && !r.lost_focus) memo.saved.reset();
  // 10. Editing begins.
  if (has_focus && !memo.saved) {
    memo.saved = value;
    if (select_on_focus) {
      if (ptr.any_down()) memo.press_pending = true;
      else select_all(ctx, id, value);
    }
  }
  // 11. Select-all waits for the release; a dragged selection stays.
  if (memo.press_pending && !ptr.any_down()) {
    memo.press_pending = false;
    auto range = cursor_of(ctx, id);
    if (has_focus && (!range || range->is_empty())) select_all(ctx, id, value);
  }
  // 12. The context menu.
  auto shown = gui::context_menu(r, [&](gui::Ui& m) { menu(m, id_salt, value, id, memo.pending); });
  const bool menu_open_now = shown && gui::is_popup_open(ctx, id.with("context menu"));

  // 13. The outcome.
  TextFieldResponse result;
  bool finished = false;
  if (r.lost_focus && memo.saved) {
    if (!escape) {
      if (enter && !multiline) {
        if (menu_open_now) gui::close_popup(ctx);
        result.outcome = Outcome::Submitted;
        finished = true;
      } else if (menu_was_open || menu_open_now || memo.pending) {
        memo.refocus_pending = true;
      } else {
        result.outcome = Outcome::FocusLost;
        finished = true;
      }
    } else if (menu_was_open) {
      memo.pending = Action::Refocus;
    } else {
      if (value != *memo.saved) {
        value = *memo.saved;
        r.mark_changed();
      }
      result.outcome = Outcome::Cancelled;
      finished = true;
    }
  } else if (escape && memo.refocus_pending && !memo.pending) {
    memo.pending = Action::Refocus;
    memo.refocus_pending = false;
  } else if (memo.refocus_pending && !menu_open_now) {
    if (!has_focus && !memo.pending) {
      result.outcome = Outcome::FocusLost;
      finished = true;
    }
  }
  // 14.
  if (has_focus) memo.refocus_pending = false;
  // 15.
  memo.menu_open = menu_open_now;
  if (finished) {
    memo = Memo{};
    memo.pass = pass;
    result.engaged = false;
  } else {
    result.engaged = has_focus || memo.refocus_pending || menu_open_now || memo.pending.has_value();
  }
  // 16. (the memo is kept in place)
  result.response = r;
  result.limited = out.limited;
  return result;
}

}  // namespace ui::text_field
