// The import window's own texts, one template per UI language, chosen by
// the current language (not looked up in the translation catalogs): the
// source summary, parts of the result toasts and the warnings of foreign
// XMP settings.
//
// A template takes its arguments by position, "{0}", "{1}" …, or in turn,
// "{}". Texts with a count (the confirm label, the results, the undo
// labels) are counted texts of the catalogs instead (i18n::tr_count), in
// the same placeholder form.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "ui/i18n/i18n.hpp"

namespace ui::dialogs::import {

struct Templates {
  std::string_view folder_source, files_source, folders_source;
  std::string_view import_failed;
  std::string_view seg_restored, seg_moved, seg_in_deleted, seg_unreadable;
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

}  // namespace ui::dialogs::import
