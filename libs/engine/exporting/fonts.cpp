/*
 * Opens a fixed table of installed font files and ranks the faces that were found for a script and
 * a style. quolm_fonts keeps one result of find_quolm_fonts for the process, while the two filters
 * work on whatever span the caller passes. They return pointers into that span, so its storage
 * must outlive their results. ui_fallback starts from cjk_fallback's order and appends the faces
 * without a CJK script.
 */
#include "engine/exporting/fonts.hpp"

#include <algorithm>
#include <array>

#include "base/font_files.hpp"
#include "builtin_fonts/inter.hpp"

namespace engine::fonts {
namespace {

bool has_cjk(const QuolmFont& f) {
  return std::any_of(f.scripts.begin(), f.scripts.end(), [](std::string_view s) { return is_cjk_script(s); });
}

// Works one way only: a request for "Hant" accepts a font listing "Hans", but a request for "Hans"
// doesn't accept one listing just "Hant".
bool covers(const QuolmFont& f, std::string_view script) {
  for (std::string_view s : f.scripts)
    if (s == script || (script == "Hant" && s == "Hans")) return true;
  return false;
}

}  // namespace

std::vector<QuolmFont> find_quolm_fonts() {
  struct Row {
    std::string_view family, style;
    std::vector<std::string_view> scripts;
    const char* file;
    const char* package_dir;
    std::uint32_t face_index;
  };
  // Noto Sans CJK SC is the third face (index 2) of Debian's collection.
  static const Row kTable[] = {
      {"BIZ UDPMincho", "Regular", {"Jpan", "Latn"}, "BIZUDPMincho-Regular.ttf", "truetype/bizud-mincho", 0},
      {"BIZ UDPGothic", "Regular", {"Jpan", "Latn"}, "BIZUDPGothic-Regular.ttf", "truetype/bizud-gothic", 0},
      {"BIZ UDPGothic", "Bold", {"Jpan", "Latn"}, "BIZUDPGothic-Bold.ttf", "truetype/bizud-gothic", 0},
      {"BIZ UDMincho", "Regular", {"Jpan", "Latn"}, "BIZUDMincho-Regular.ttf", "truetype/bizud-mincho", 0},
      {"Noto Sans CJK SC", "Regular", {"Hans", "Latn"}, "NotoSansCJK-Regular.ttc", "opentype/noto", 2},
      {"Noto Sans Arabic", "Regular", {"Arab"}, "NotoSansArabic-Regular.ttf", "truetype/noto", 0},
      {"Noto Sans Thai", "Regular", {"Thai"}, "NotoSansThai-Regular.ttf", "truetype/noto", 0},
  };
  std::vector<QuolmFont> out;
  for (const Row& r : kTable) {
    // The entry views file->bytes without owning them, so the mapping has to stay valid after
    // `file` goes out of scope.
    if (auto file = base::font_files::open(r.file, r.package_dir))
      out.push_back({r.family, r.style, r.scripts, file->bytes, r.face_index});
  }
  return out;
}

std::span<const QuolmFont> quolm_fonts() {
  // A function-local static is initialised once, even with concurrent first callers, and being
  // const it keeps the returned span valid.
  static const std::vector<QuolmFont> fonts = find_quolm_fonts();
  return fonts;
}

std::span<const std::uint8_t> inter_semibold() { return builtin_fonts::inter_semibold(); }

bool is_cjk_script(std::string_view code) {
  static constexpr std::array<std::string_view, 10> kCjk = {"Hans", "Hant", "Jpan", "Kore", "Hang",
                                                            "Hani", "Bopo", "Yiii", "Nshu", "Tang"};
  return std::find(kCjk.begin(), kCjk.end(), code) != kCjk.end();
}

std::vector<const QuolmFont*> cjk_fallback(std::span<const QuolmFont> fonts, std::string_view script,
                                           std::string_view style) {
  std::vector<const QuolmFont*> out;
  for (const auto& f : fonts)
    if (has_cjk(f)) out.push_back(&f);
  // Each entry is a demerit: false sorts before true, and an earlier entry outweighs all later
  // ones. For "Jpan" and "Bold", BIZ UDPGothic Bold gets {0,1,0,0,0}, its Regular {0,1,0,1,0},
  // both Mincho families {0,1,1,1,1} and Noto Sans CJK SC {1,1,1,1,0}, which is also their final
  // order.
  auto key = [&](const QuolmFont* f) {
    return std::array<bool, 5>{!covers(*f, script), f->scripts.size() != 1, f->family != "BIZ UDPGothic",
                               f->style != style, f->family.find("Mincho") != std::string_view::npos};
  };
  // Equal keys keep the input order, so BIZ UDPMincho stays ahead of BIZ UDMincho.
  std::stable_sort(out.begin(), out.end(), [&](const QuolmFont* a, const QuolmFont* b) { return key(a) < key(b); });
  return out;
}

std::vector<const QuolmFont*> ui_fallback(std::span<const QuolmFont> fonts, std::string_view script,
                                          std::string_view style) {
  std::vector<const QuolmFont*> out = cjk_fallback(fonts, script, style);
  std::vector<const QuolmFont*> other;
  for (const auto& f : fonts) {
    if (has_cjk(f)) continue;
    // A font that lists only Latn, or no script, is dropped here.
    if (std::any_of(f.scripts.begin(), f.scripts.end(), [](std::string_view s) { return s != "Latn"; }))
      other.push_back(&f);
  }
  // Only the style counts in this part, not `script`: with equal styles Arabic stays ahead of Thai
  // even when "Thai" is asked for.
  std::stable_sort(other.begin(), other.end(), [&](const QuolmFont* a, const QuolmFont* b) {
    return (a->style != style) < (b->style != style);
  });
  out.insert(out.end(), other.begin(), other.end());
  return out;
}

}  // namespace engine::fonts
