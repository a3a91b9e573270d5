// The import window's own texts, one template per UI language, chosen by
// the current language (not looked up in the translation catalogs): the
// confirm label, the source summary, the result toasts, undo labels and
// the warnings of foreign XMP settings.
//
// A template takes its arguments by position, "{0}", "{1}" …, or in turn,
// "{}"; a language may leave out an argument (such as the plural "s").
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "ui/i18n/i18n.hpp"

namespace ui::dialogs::import {

struct Templates {
  std::string_view import_label;  // word, count, plural suffix
  std::string_view folder_source, files_source, files_folders_source, folders_source;
  std::string_view import_failed;
  std::string_view undo_restore, undo_add_restore, undo_add;
  std::string_view auto_added, local_unreadable;
  std::string_view head_cancelled, head_restored, head_imported;
  std::string_view seg_restored, seg_moved, seg_kept, seg_duplicates, seg_in_deleted, seg_unreadable;
  std::string_view only_deleted, only_all;
  std::string_view warnings_head;
  // The warnings of foreign XMP settings: profile and path; path; path and
  // the translated Upright word; path; path; path and the field list.
  std::string_view xmp_profile, upright_off, upright_recalculated, upright_guided, upright_unknown, xmp_unmapped;
};

// texts: the templates of the current UI language; texts_of: of `locale`.
const Templates& texts();
const Templates& texts_of(i18n::Locale locale);

// format: the template with its arguments put in.
std::string format(std::string_view templ, std::initializer_list<std::string_view> args);

// plural: "s" unless n is 1.
inline std::string_view plural(std::uint64_t n) { return n == 1 ? "" : "s"; }

}  // namespace ui::dialogs::import
