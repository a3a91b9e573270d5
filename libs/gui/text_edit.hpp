// TextEdit: a single- or multi-line text field over stb_textedit.
//
// The field edits the caller's UTF-8 string in place. Cursor and selection
// are byte offsets that always sit on grapheme boundaries: no edit splits a
// multi-byte sequence or a cluster (an emoji sequence, a letter with its
// combining accent). Keys: arrows (Ctrl or Alt: by words, ICU's word
// breaks), Home and End (Ctrl: the whole text), Page Up and Down,
// Backspace and Delete by grapheme, Shift extends the selection, Ctrl+A
// selects all, Ctrl+Z undoes and Ctrl+Shift+Z or Ctrl+Y redoes (each field
// has its own history; typing of one word is one step), Enter inserts a
// line break in a multi-line field and ends the edit (gives up the focus)
// in a single-line one. The Copy, Cut and Paste input events work on the
// selection (copied text goes to the platform output). A click places the
// cursor, Shift+click extends the selection, a drag selects, a double
// click selects a word and a triple click the paragraph.
//
// Input-method composition: the pre-edit text is drawn at the cursor,
// underlined, and is not part of the text; the text event (or the
// input-method commit) inserts the final text; Escape during a pre-edit
// cancels only the pre-edit.
//
// The edit state (cursor, selection, undo history, pre-edit) lives in the
// context's memory under the field's id, so it survives passes in which
// the field has no focus (its context menu open) and is copied with the
// memory. Multi-line text is laid out per paragraph: a keystroke shapes
// only the paragraph it changes.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "gui/ui.hpp"

namespace gui {

// CursorRange: the cursor (primary) and the other end of the selection
// (secondary), byte offsets; equal when nothing is selected.
struct CursorRange {
  std::size_t primary = 0;
  std::size_t secondary = 0;
  static CursorRange one(std::size_t at) { return {at, at}; }
  // select_all: the cursor at the end, the selection anchored at 0.
  static CursorRange select_all(const std::string& text) { return {text.size(), 0}; }
  bool is_empty() const { return primary == secondary; }
  std::size_t min() const { return std::min(primary, secondary); }
  std::size_t max() const { return std::max(primary, secondary); }
  bool operator==(const CursorRange&) const = default;
};

// TextEditState: what a field keeps between passes. A value: copying it
// copies the undo history too.
class TextEditState {
 public:
  TextEditState();
  TextEditState(const TextEditState& other);
  TextEditState& operator=(const TextEditState& other);
  TextEditState(TextEditState&&) noexcept;
  TextEditState& operator=(TextEditState&&) noexcept;
  ~TextEditState();

  // load: the state of the field with this id, if it has one.
  static std::optional<TextEditState> load(const Context& ctx, Id id);
  // store: keeps this state for the field with this id.
  void store(Context& ctx, Id id) const;

  // cursor_range: none until a cursor was placed (by the user or by
  // set_cursor_range). Offsets set here are moved to grapheme boundaries
  // when the field is next shown.
  std::optional<CursorRange> cursor_range() const;
  void set_cursor_range(std::optional<CursorRange> range);
  // preedit: the input method's uncommitted text (empty: none).
  const std::string& preedit() const;
  bool can_undo() const;
  bool can_redo() const;

  struct Impl;
  Impl& impl() { return *impl_; }
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

struct TextEditOutput {
  Response response;
  Rect text_rect;  // where the text is drawn (inside the margins)
  std::optional<CursorRange> cursor_range;
  // submitted: Enter ended the edit of a single-line field in this pass.
  bool submitted = false;
  // limited: text typed or pasted in this pass was left out at the limit.
  bool limited = false;
};

class TextEdit {
 public:
  static TextEdit singleline(std::string& text) { return TextEdit(text, false); }
  static TextEdit multiline(std::string& text) { return TextEdit(text, true); }

  TextEdit& id(Id id) { id_ = id; return *this; }
  TextEdit& id_salt(std::string_view salt) { salt_ = std::string(salt); return *this; }
  TextEdit& hint_text(std::string hint) { hint_ = std::move(hint); return *this; }
  // label: the accessibility label (the hint when none).
  TextEdit& label(std::string label) { label_ = std::move(label); return *this; }
  TextEdit& font(FontId font) { font_ = std::move(font); return *this; }
  TextEdit& text_color(Color32 c) { color_ = c; return *this; }
  TextEdit& desired_width(float w) { width_ = w; return *this; }
  // desired_rows: rows reserved (the field grows with longer text).
  TextEdit& desired_rows(std::size_t rows) { rows_ = rows; return *this; }
  TextEdit& frame(bool f) { frame_ = f; return *this; }
  TextEdit& margin(Margin m) { margin_ = m; return *this; }
  TextEdit& horizontal_align(Align a) { align_ = a; return *this; }
  TextEdit& interactive(bool i) { interactive_ = i; return *this; }
  // shows_end: a one-line field not being edited shows the end of a text
  // wider than it, cut at its start with "…" (a path's last folders), and
  // the whole text on hover.
  TextEdit& shows_end(bool e) { shows_end_ = e; return *this; }
  // limit: the field takes no more than `max` characters (Unicode scalar
  // values), or bytes of UTF-8 with `bytes`: typed or pasted text beyond
  // it is left out (the output says so).
  TextEdit& limit(std::size_t max, bool bytes = false) { limit_ = Limit{max, bytes}; return *this; }

  TextEditOutput show(Ui& ui);

  // The id a field gets from a salt in this Ui (what show uses).
  static Id id_for(const Ui& ui, std::string_view salt) { return ui.make_persistent_id(salt); }

 private:
  TextEdit(std::string& text, bool multiline) : text_(&text), multiline_(multiline) {}
  std::string* text_;
  bool multiline_;
  std::optional<Id> id_;
  std::optional<std::string> salt_;
  std::string hint_;
  std::optional<std::string> label_;
  std::optional<FontId> font_;
  std::optional<Color32> color_;
  std::optional<float> width_;
  std::optional<std::size_t> rows_;
  bool frame_ = true;
  std::optional<Margin> margin_;
  Align align_ = Align::Min;
  bool interactive_ = true;
  bool shows_end_ = false;
  struct Limit {
    std::size_t max = 0;
    bool bytes = false;
  };
  std::optional<Limit> limit_;
};

// text_entry_active: whether a text field had the keyboard in this pass;
// true also in the pass in which it gave the keyboard up (Enter, Escape, a
// click elsewhere): that pass's keys were typed into it.
bool text_entry_active(Context& ctx);

// text_edit_singleline / text_edit_multiline: the field with its defaults.
Response text_edit_singleline(Ui& ui, std::string& text);
Response text_edit_multiline(Ui& ui, std::string& text);

}  // namespace gui
