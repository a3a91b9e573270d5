// The fallback fonts built into the program (Japanese, Chinese, Arabic and
// Thai faces, copied from Debian's font packages when the program is
// built), and the two filters that pick from them: the CJK order and the
// user interface's fallback order for a script and a style.
//
//   for (const QuolmFont* f : engine::fonts::ui_fallback(QUOLM_FONTS, "Jpan", "Regular")) ...
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace engine::fonts {

// QuolmFont: one built-in font: family, style, the scripts it serves
// (four-letter ISO 15924 codes), the font file's bytes and the face's index
// inside a collection file.
struct QuolmFont {
  std::string_view family;
  std::string_view style;
  std::vector<std::string_view> scripts;
  std::span<const std::uint8_t> data;
  std::uint32_t face_index = 0;

  // name: the family, a space and the style ("Noto Sans CJK SC Regular").
  std::string name() const { return std::string(family) + " " + std::string(style); }
};

// QUOLM_FONTS: the seven built-in fonts in table order: BIZ UDPMincho
// Regular, BIZ UDPGothic Regular and Bold, BIZ UDMincho Regular, Noto Sans
// CJK SC Regular, Noto Sans Arabic Regular, Noto Sans Thai Regular.
std::span<const QuolmFont> quolm_fonts();

// inter_semibold: the Inter SemiBold face, the first face of watermark text.
std::span<const std::uint8_t> inter_semibold();

// is_cjk_script: Hans, Hant, Jpan, Kore, Hang, Hani, Bopo, Yiii, Nshu, Tang.
bool is_cjk_script(std::string_view code);

// cjk_fallback: the fonts with a CJK script, ordered for `script` and
// `style` (covering fonts first, single-script fonts next, BIZ UDPGothic,
// the wanted style, Mincho families last).
std::vector<const QuolmFont*> cjk_fallback(std::span<const QuolmFont> fonts, std::string_view script,
                                           std::string_view style);
// ui_fallback: cjk_fallback, then the fonts of other scripts (no CJK
// script, some script other than Latn), the wanted style first.
std::vector<const QuolmFont*> ui_fallback(std::span<const QuolmFont> fonts, std::string_view script,
                                          std::string_view style);

}  // namespace engine::fonts
