// Fonts for the toolkit's tests: the built-in faces plus the system's Noto
// faces for Arabic, Thai and CJK (installed by the set-up script).
#pragma once

#include <filesystem>

#include "gui/fonts.hpp"

namespace gui::test {

inline FontDefinitions all_script_fonts() {
  FontDefinitions d = FontDefinitions::default_fonts();
  struct Extra {
    const char* name;
    const char* path;
    std::uint32_t index;
  };
  const Extra extras[] = {
      {"Noto Sans Arabic", "/usr/share/fonts/truetype/noto/NotoSansArabic-Regular.ttf", 0},
      {"Noto Sans Thai", "/usr/share/fonts/truetype/noto/NotoSansThai-Regular.ttf", 0},
      {"Noto Sans CJK SC", "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", 2},
  };
  auto& prop = d.families[std::string(PROPORTIONAL)];
  for (const auto& e : extras) {
    auto data = FontData::from_file(e.path, e.index);
    if (!data) continue;
    d.font_data[e.name] = std::move(*data);
    prop.insert(prop.end() - 1, e.name);  // before the emoji face
  }
  return d;
}

inline bool have_script_fonts() {
  return std::filesystem::exists("/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc") &&
         std::filesystem::exists("/usr/share/fonts/truetype/noto/NotoSansThai-Regular.ttf");
}

// The names of the ten languages of the user interface, each in itself.
inline const char* const LANGUAGE_NAMES[] = {
    "English", "简体中文", "繁體中文", "日本語", "Português (Brasil)",
    "Español", "Deutsch",  "Русский",  "Français", "Українська",
};

}  // namespace gui::test
