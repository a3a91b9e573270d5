// The keyword dialogs: rename, create or edit a keyword tag, edit a
// keyword set, the merge offer after a move, delete, and merge keywords.
#include <algorithm>

#include "catalog/catalog.hpp"
#include "catalog/keywords.hpp"
#include "gui/containers.hpp"
#include "gui/widgets.hpp"
#include "ui/dialogs/subject.hpp"
#include "ui/app/app.hpp"
#include "ui/dialogs/bodies.hpp"
#include "ui/dialogs/controls.hpp"
#include "ui/dialogs/texts.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/widgets/text_field.hpp"
#include "ui/menus/platform_words.hpp"
#include "ui/widgets/labels.hpp"

namespace ui::dialogs {

namespace sd = state::dialogs;

namespace {

// shown_path: a keyword path as users read it, levels joined by " › ".
std::string shown_path(std::string_view path) {
  // The result is for display: "Travel|Italy" becomes "Travel › Italy", which no longer has the
  // separator that the code here splits paths on.
  std::string out;
  for (char c : path) {
    if (c == '|')
      out += " › ";
    else
      out += c;
  }
  return out;
}

std::string tr_fill(std::string_view english, std::initializer_list<std::string> args) {
  // The lookup comes before the filling, because the catalog is keyed by the English text with its
  // placeholders still in it.
  return fill(i18n::tr(english), args);
}

// focused_field: a full-width field that takes the keyboard focus the
// first time the dialog is shown; true when submitted with Enter.
bool focused_field(gui::Ui& ui, std::string_view id, std::string& text, std::string_view hint, float width,
                   std::string_view first_show_tag) {
  text_field::TextField f(id, text);
  f.hint(std::string(i18n::tr(hint)));
  f.width = width;
  // An empty tag leaves the focus alone, for the further fields of a dialog whose first field
  // already takes it.
  if (!first_show_tag.empty()) {
    const gui::Id pass_id = gui::Id("dialog-first-show").with(first_show_tag);
    const std::uint64_t now = ui.ctx().frame_nr();
    // The frame of the last showing is kept under the tag. Shown in frames 10 and 11, the field
    // asks for focus only in 10, as 10 + 1 is not below 11; opened again in frame 20 it asks once
    // more. The number must be stored on every showing, or the field would keep taking the focus
    // back.
    auto last = ui.ctx().data().get<std::uint64_t>(pass_id);
    if (!last || *last + 1 < now) f.focus_now = true;
    ui.ctx().data().insert<std::uint64_t>(pass_id, now);
  }
  return f.show(ui).outcome == text_field::Outcome::Submitted;
}

}  // namespace

namespace {

// The photo count shown by the rename dialog, kept in the context's data between frames with the
// revision and keyword it was made for. `valid` tells a fresh entry from a real count at revision
// 0.
struct KeywordCount {
  std::uint64_t revision = 0;
  std::string keyword;
  std::size_t count = 0;
  bool valid = false;
};

}  // namespace

std::size_t keyword_photo_count(const OmbrevalisApp& app, std::string_view keyword) {
  return app.session.catalog.keyword_photo_count(keyword);
}

std::vector<std::string> merge_suggestions(const OmbrevalisApp& app, const std::vector<std::string>& from,
                                           std::string_view into) {
  std::vector<std::string> out;
  // The limit of 12 applies before the filter below, so fewer can come back even when the catalog
  // has more matches.
  for (auto& s : app.session.catalog.keyword_suggestions(from, into, 12)) {
    bool merged = false;
    // A suggestion under any of the keywords being merged away is dropped, since it would be a
    // target inside its own source.
    for (const auto& f : from) merged = merged || catalog::keywords::is_under(s, f);
    if (!merged) out.push_back(std::move(s));
  }
  return out;
}

// Edits only the dialog's own state: the new name goes into d->to and Enter sets frame.confirm,
// while the catalog is just read. As in the other bodies here, nothing is drawn when the dialog
// holds another kind of state.
void rename_keyword_body(gui::Ui& ui, state::Dialog& dialog, DrawFrame& frame) {
  auto* d = dialog.get<sd::RenameKeyword>();
  if (!d) return;
  // Counted once per catalog revision and keyword.
  auto& memo = ui.ctx().data().get_or_default<KeywordCount>(gui::Id("rename-keyword-count"));
  const std::uint64_t revision = frame.app.session.catalog.revision();
  // The count follows the old name, d->from, so typing a new name does not cause a recount; a
  // catalog change does, through its revision.
  if (!memo.valid || memo.keyword != d->from || memo.revision != revision) {
    memo = KeywordCount{revision, d->from, keyword_photo_count(frame.app, d->from), true};
  }
  const std::size_t n = memo.count;
  field(ui, "New name", [&](gui::Ui& row) {
    if (dialog_field(row, "field:keywordName", d->to, "New name")) frame.confirm = true;
  });
  note(ui,
       fill(i18n::tr_count(n,
                           "Renames “{}” on {} photo (keywords below it too). Use | for levels, e.g. Travel|Italy. An "
                           "existing name merges the two.",
                           "Renames “{}” on {} photos (keywords below it too). Use | for levels, e.g. Travel|Italy. An "
                           "existing name merges the two."),
            {d->from, std::to_string(n)}),
       frame.tokens.text_muted);
}

void keyword_tag_body(gui::Ui& ui, state::Dialog& dialog, DrawFrame& frame) {
  auto* d = dialog.get<sd::KeywordTag>();
  if (!d) return;
  const float w = ui.available_width();
  const gui::Color32 muted = frame.tokens.text_muted;
  note(ui, std::string(i18n::tr("Keyword Name")), muted);
  if (focused_field(ui, "field:keywordTagName", d->name, "Keyword Name", w, "keyword-tag")) frame.confirm = true;
  ui.add_space(4);
  note(ui, std::string(i18n::tr("Synonyms")), muted);
  // Enter confirms from this field as well, but without a tag it leaves the opening focus to the
  // name above.
  if (focused_field(ui, "field:keywordSynonyms", d->synonyms, "Separated by commas", w, "")) frame.confirm = true;
  ui.add_space(6);
  // Where to put the keyword and which photos get it are asked only for a new one, and the parent
  // choice only if there is a parent.
  if (!d->editing) {
    if (d->parent)
      check(ui, "check:keywordInside", d->inside, tr_fill("Put inside “{}”", {shown_path(*d->parent)}));
    // With no subject photos the box is still drawn, but greyed out.
    const bool any = !subject_photos(frame.app, dialog).empty();
    ui.add_enabled_ui(any, [&](gui::Ui& inner) {
      check(inner, "check:keywordAddToSelected", d->addToSelected, std::string(i18n::tr("Add to Selected Photos")));
    });
    ui.add_space(4);
  }
  note(ui, std::string(i18n::tr("Keyword Tag Options")), muted);
  check(ui, "check:keywordIncludeOnExport", d->includeOnExport, std::string(i18n::tr("Include on Export")));
  check(ui, "check:keywordExportContaining", d->exportContaining, std::string(i18n::tr("Export Containing Keywords")));
  check(ui, "check:keywordExportSynonyms", d->exportSynonyms, std::string(i18n::tr("Export Synonyms")));
  check(ui, "check:keywordPerson", d->person, std::string(i18n::tr("Person")));
}

void keyword_set_body(gui::Ui& ui, state::Dialog& dialog, DrawFrame& frame) {
  auto* d = dialog.get<sd::KeywordSet>();
  if (!d) return;
  bool submitted = false;
  note(ui, std::string(i18n::tr("Set name")), frame.tokens.text_muted);
  // The |= evaluates its right side even when `submitted` is already true, so a field is never
  // skipped in the frame where another one was submitted.
  submitted |= focused_field(ui, "field:keywordSetName", d->name, "Set name", ui.available_width(), "keyword-set");
  ui.add_space(6);
  note(ui, i18n::fill(i18n::tr("Keywords ({}–{})"), {menus::platform_keys("Alt+1"), menus::platform_keys("Alt+9")}),
       frame.tokens.text_muted);
  // Exactly nine slots must exist before the grid indexes them: a shorter list is padded with
  // empty strings, and entries past the ninth are dropped. The fields then edit these strings in
  // place.
  d->keywords.resize(9);
  gui::Grid(ui.make_persistent_id("keyword-set-slots")).spacing(gui::vec2(6, 4)).show(ui, [&](gui::Grid::Rows& rows) {
    for (std::size_t n = 1; n <= 9; ++n) {
      rows.cell([&](gui::Ui& cell) {
        const std::string id = "field:keywordSetSlot:" + std::to_string(n);
        text_field::TextField f(id, d->keywords[n - 1]);
        f.hint(menus::platform_keys("Alt+" + std::to_string(n)));
        f.width = 130;
        submitted |= f.show(cell).outcome == text_field::Outcome::Submitted;
      });
      // Three slots to a row: the rows end after slots 3, 6 and 9.
      if (n % 3 == 0) rows.end_row();
    }
  });
  if (d->editedSet) {
    ui.add_space(6);
    check(ui, "check:keywordSetAsNew", d->asNew, std::string(i18n::tr("Save as a new set")));
  }
  // Enter in the name or in any slot confirms the whole dialog, once all the fields have been
  // drawn.
  if (submitted) frame.confirm = true;
}

void move_keyword_body(gui::Ui& ui, state::Dialog& dialog, DrawFrame& frame) {
  auto* d = dialog.get<sd::MoveKeyword>();
  if (!d) return;
  const auto bar = d->keyword.rfind('|');
  // The last level alone: "Travel|Italy" gives "Italy", and a keyword without a bar is its own
  // name.
  const std::string name = bar == std::string::npos ? d->keyword : d->keyword.substr(bar + 1);
  note(ui,
       d->parent ? tr_fill("“{}” has a “{}” already. Merge the two?", {shown_path(*d->parent), name})
                 : tr_fill("There is a “{}” at the top level already. Merge the two?", {name}),
       frame.tokens.text_strong);
  note(ui, std::string(i18n::tr("Their photos and the keywords below them come together under one keyword.")),
       frame.tokens.text_muted);
}

void delete_keyword_body(gui::Ui& ui, state::Dialog& dialog, DrawFrame& frame) {
  auto* d = dialog.get<sd::DeleteKeyword>();
  if (!d) return;
  note(ui, tr_fill("Delete the keyword “{}”?", {shown_path(d->keyword)}), frame.tokens.text_strong);
  // The count was stored in the dialog beforehand and is not taken again here. Zero has its own
  // sentence, which still says that the keywords below go too.
  note(ui,
       d->photoCount > 0
           ? fill(i18n::tr_count(d->photoCount, "It is taken off {} photo, with the keywords below it. Undo brings it back.",
                                 "It is taken off {} photos, with the keywords below it. Undo brings it back."),
                  {std::to_string(d->photoCount)})
                         : std::string(i18n::tr("No photo has it; the keywords below it go too.")),
       frame.tokens.text_muted);
}

void merge_keywords_body(gui::Ui& ui, state::Dialog& dialog, DrawFrame& frame) {
  auto* d = dialog.get<sd::MergeKeywords>();
  if (!d) return;
  std::string list;
  // Builds a quoted list with commas between the items, such as “Rome”, “Travel|Italy”; the paths
  // keep their bars here.
  for (const auto& k : d->from) list += (list.empty() ? "“" : ", “") + k + "”";
  note(ui, tr_fill("Replace {} with:", {list}), frame.tokens.text);
  field(ui, "Keyword", [&](gui::Ui& row) {
    if (dialog_field(row, "field:keywordInto", d->into, "Keyword")) frame.confirm = true;
  });
  // Asked again on each drawing with the current text of d->into, so the buttons follow what is
  // typed.
  const auto suggestions = merge_suggestions(frame.app, d->from, d->into);
  ui.horizontal_wrapped([&](gui::Ui& row) {
    for (const auto& s : suggestions) {
      gui::widgets::ButtonOptions o;
      // A click only fills the field; confirming stays a separate step. The suggestions are
      // copies, so changing d->into inside the loop does not disturb them.
      if (gui::widgets::button(row, s, o).is_clicked()) d->into = s;
    }
  });
}

}  // namespace ui::dialogs
