/*
 * Supplies the import window's wording and fills in its placeholders. A caller takes a set of
 * templates, either for a given locale or through texts() for the current interface language, and
 * passes one of them to format with its arguments. Nothing is cached here, so each call looks the
 * words up again.
 */
#include "ui/dialogs/import/texts.hpp"

#include <vector>

namespace ui::dialogs::import {
Templates texts_of(i18n::Locale locale) {
  // The initializers are matched to the fields of Templates by position alone, so both orders must
  // change together.
  return Templates{
          i18n::tr(locale, "Folder “{}” (and its subfolders)"),
          i18n::tr(locale, "Import failed: {}"),
          i18n::tr(locale, "Import warnings ({}):"),
          i18n::tr(locale, "XMP profile \"{0}\" was not applied for {1}; colors may differ from Lightroom."),
          i18n::tr(locale, "Lightroom geometry for {0} was not preserved; saved transform is ignored because Upright is Off."),
          i18n::tr(locale, "Lightroom geometry was not preserved for {0}; {1} will be recalculated."),
          i18n::tr(locale, "Lightroom geometry for {0} was not preserved; Guided Upright saved transform is unsupported."),
          i18n::tr(locale, "Lightroom geometry for {0} was not preserved; saved Upright transform is unsupported."),
          i18n::tr(locale, "XMP adjustments were not imported for {0}: {1}."),
  };
}

Templates texts() { return texts_of(i18n::language()); }

std::string format(std::string_view templ, std::initializer_list<std::string_view> args) {
  const std::vector<std::string_view> a(args);
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < templ.size();) {
    if (templ[i] == '{') {
      const std::size_t close = templ.find('}', i);
      if (close != std::string_view::npos) {
        const std::string_view inner = templ.substr(i + 1, close - i - 1);
        bool digits = !inner.empty();
        for (char c : inner) digits = digits && c >= '0' && c <= '9';
        // Braces around anything but digits stay as literal text. A number does not advance the
        // "{}" counter: "{1} {}" with a and b gives "b a".
        if (inner.empty() || digits) {
          const std::size_t k = inner.empty() ? next++ : static_cast<std::size_t>(std::stoul(std::string(inner)));
          // An index past the arguments drops the placeholder and puts nothing in its place.
          if (k < a.size()) out += a[k];
          i = close + 1;
          continue;
        }
      }
    }
    out += templ[i++];
  }
  return out;
}

}  // namespace ui::dialogs::import
