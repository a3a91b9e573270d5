// The import window's own texts in the interface language: the source
// summary, the failure, and the warnings of foreign XMP settings. Counted
// texts (the counts of the source, the parts of the result toast) are looked
// up with i18n::tr_count where they are shown.
//
// A template takes its arguments by position, "{0}", "{1}" …, or in turn,
// "{}".
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "ui/i18n/i18n.hpp"

namespace ui::dialogs::import {

struct Templates {
  std::string_view folder_source;
  std::string_view import_failed;
  std::string_view warnings_head;
  // The warnings of foreign XMP settings: profile and path; path; path and
  // the translated Upright word; path; path; path and the field list.
  std::string_view xmp_profile, upright_off, upright_recalculated, upright_guided, upright_unknown, xmp_unmapped;
};

// texts: the templates of the current UI language; texts_of: of `locale`.
Templates texts();
Templates texts_of(i18n::Locale locale);

// format: the template with its arguments put in.
std::string format(std::string_view templ, std::initializer_list<std::string_view> args);

}  // namespace ui::dialogs::import
