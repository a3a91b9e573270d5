// The fallback fonts (Japanese, Chinese, Arabic and Thai faces, the
// installed files of Debian's font packages, read at run time), and the two
// filters that pick from them: the CJK order and the user interface's
// fallback order for a script and a style.
//
//   for (const QuolmFont* f : engine::fonts::ui_fallback(quolm_fonts(), "Jpan", "Regular")) ...
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace engine::fonts {

// QuolmFont: one fallback font: family, style, the scripts it serves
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

// quolm_fonts: the seven fallback fonts in table order, those whose files
// are installed: BIZ UDPMincho Regular, BIZ UDPGothic Regular and Bold, BIZ
// UDMincho Regular (fonts-morisawa-bizud-mincho and -gothic), Noto Sans CJK
// SC Regular (fonts-noto-cjk), Noto Sans Arabic Regular, Noto Sans Thai
// Regular (fonts-noto-core). The files are mapped, not read
// (base/font_files.hpp); a font whose file is missing is left out, and the
// log says so once. Found on the first call, kept for the process's life.
std::span<const QuolmFont> quolm_fonts();

// find_quolm_fonts: the same table, looked up afresh in the font folders
// searched now (quolm_fonts keeps the answer of its first call).
std::vector<QuolmFont> find_quolm_fonts();

// inter_semibold: the Inter SemiBold face, the first face of watermark
// text; built into the program (builtin_fonts/inter.hpp), so it never
// misses.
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
