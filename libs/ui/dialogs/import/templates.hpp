// Template fields: a text field of tags in braces ({date}, {seq:3} …) with
// a "Tags" button beside it that opens a table of the tags (a click inserts
// one at the field's cursor), the warning about tags the renamer does not
// know, and the example path of the first photo to be imported. Each field
// is known by its key ("importRename", "importFolders" …), so that several
// can be open at once; the rename and export dialogs use them too.
//
//   f.width = tag_field_width(row);  f.show(row);
//   if (tag_toggle(row, "importRename")) tag_help(ui, "importRename", tmpl, field_id);
//   unknown_tags_warning(ui, tmpl);
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gui/ui.hpp"
#include "ui/dialogs/import/dialog.hpp"

namespace ui {
class OmbrevalisApp;
}

namespace ui::dialogs::import {

// tag_field_width: the row's width left beside the "Tags" button, at least 80.
float tag_field_width(gui::Ui& ui);
// tag_toggle: the "Tags" button (`button:{key}Tags`); whether the help is open.
bool tag_toggle(gui::Ui& ui, std::string_view key);
// tag_help: the framed table of tags, directives and notes; a click on a
// tag inserts it into `templ` at the cursor of the field `field`.
void tag_help(gui::Ui& ui, std::string_view key, std::string& templ, gui::Id field);
// insert_at_cursor: `tag` replaces the field's selection (its end when it
// has no cursor); the cursor goes after it and the field takes the focus.
void insert_at_cursor(gui::Context& ctx, gui::Id field, std::string& templ, std::string_view tag);
// unknown_tags_text: the warning about the template's unknown tags, in the
// UI language; none when every tag is known.
std::optional<std::string> unknown_tags_text(std::string_view templ);
void unknown_tags_warning(gui::Ui& ui, std::string_view templ);
// library_on_disk: the folder of the open library when it keeps its files
// on disk.
std::optional<std::string> library_on_disk(const OmbrevalisApp& app);
// example_destination: where the first checked photo would go; none when
// nothing is checked or the folder choice is invalid.
std::optional<std::string> example_destination(const OmbrevalisApp& app, const ImportDialog& dialog);

}  // namespace ui::dialogs::import
