#include "engine/exporting/fonts.hpp"

#include <algorithm>
#include <array>

namespace engine::fonts {
namespace {

bool has_cjk(const QuolmFont& f) {
  return std::any_of(f.scripts.begin(), f.scripts.end(), [](std::string_view s) { return is_cjk_script(s); });
}

bool covers(const QuolmFont& f, std::string_view script) {
  for (std::string_view s : f.scripts)
    if (s == script || (script == "Hant" && s == "Hans")) return true;
  return false;
}

}  // namespace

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
  auto key = [&](const QuolmFont* f) {
    return std::array<bool, 5>{!covers(*f, script), f->scripts.size() != 1, f->family != "BIZ UDPGothic",
                               f->style != style, f->family.find("Mincho") != std::string_view::npos};
  };
  std::stable_sort(out.begin(), out.end(), [&](const QuolmFont* a, const QuolmFont* b) { return key(a) < key(b); });
  return out;
}

std::vector<const QuolmFont*> ui_fallback(std::span<const QuolmFont> fonts, std::string_view script,
                                          std::string_view style) {
  std::vector<const QuolmFont*> out = cjk_fallback(fonts, script, style);
  std::vector<const QuolmFont*> other;
  for (const auto& f : fonts) {
    if (has_cjk(f)) continue;
    if (std::any_of(f.scripts.begin(), f.scripts.end(), [](std::string_view s) { return s != "Latn"; }))
      other.push_back(&f);
  }
  std::stable_sort(other.begin(), other.end(), [&](const QuolmFont* a, const QuolmFont* b) {
    return (a->style != style) < (b->style != style);
  });
  out.insert(out.end(), other.begin(), other.end());
  return out;
}

}  // namespace engine::fonts
