// Data built into the user interface at build time: the nine translation
// catalogs (libs/ui/i18n/*.json) and the project's history for the credits.
#pragma once

#include <string_view>

#include "ui/i18n/i18n.hpp"

namespace ui::i18n::internal {

// catalog_source: the JSON text of a language's catalog (empty for English).
std::string_view catalog_source(Locale locale);

}  // namespace ui::i18n::internal

namespace ui::credits::internal {

// history_log: the history's text the credits are built from (empty when the
// program was built outside a repository).
std::string_view history_log();

}  // namespace ui::i18n::internal
