// Fonts for the toolkit's tests: the default faces plus the system's Noto
// faces for Arabic, Thai and CJK (installed by the set-up script).
#pragma once

#include <algorithm>

#include "base/font_files.hpp"
#include "gui/fonts.hpp"

namespace gui::test {

struct ScriptFont {
  const char* name;
  const char* file;
  const char* package_dir;
  std::uint32_t index;
};
inline constexpr ScriptFont SCRIPT_FONTS[] = {
    {"Noto Sans Arabic", "NotoSansArabic-Regular.ttf", "truetype/noto", 0},
    {"Noto Sans Thai", "NotoSansThai-Regular.ttf", "truetype/noto", 0},
    {"Noto Sans CJK SC", "NotoSansCJK-Regular.ttc", "opentype/noto", 2},
};

inline FontDefinitions all_script_fonts() {
  FontDefinitions d = FontDefinitions::default_fonts();
  auto& prop = d.families[std::string(PROPORTIONAL)];
  for (const auto& f : SCRIPT_FONTS) {
    auto file = base::font_files::open(f.file, f.package_dir);
    if (!file) continue;
    d.font_data[f.name] = FontData::from_static(file->bytes, f.index);
    prop.insert(std::find(prop.begin(), prop.end(), "Noto Color Emoji"), f.name);  // before the emoji face
  }
  return d;
}

inline bool have_script_fonts() {
  return std::all_of(std::begin(SCRIPT_FONTS), std::end(SCRIPT_FONTS),
                     [](const ScriptFont& f) { return base::font_files::open(f.file, f.package_dir).has_value(); });
}

// The names of the ten languages of the user interface, each in itself.
inline const char* const LANGUAGE_NAMES[] = {
    "English", "简体中文", "繁體中文", "日本語", "Português (Brasil)",
    "Español", "Deutsch",  "Русский",  "Français", "Українська",
};

}  // namespace gui::test
