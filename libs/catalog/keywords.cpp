/*
 * Splits, cleans and compares keyword paths as plain text, with no state kept between calls. A key
 * is the lower-case form of the cleaned path, while the two comparisons take their texts as given,
 * so stray spaces make them differ.
 */
#include "catalog/keywords.hpp"

#include "catalog/text.hpp"

namespace catalog::keywords {

std::string clean(std::string_view path) {
  std::string out;
  std::size_t i = 0;
  while (i <= path.size()) {
    const auto bar = path.find('|', i);
    const auto end = bar == std::string_view::npos ? path.size() : bar;
    const std::string_view level = text::trim(path.substr(i, end - i));
    if (!level.empty()) {
      if (!out.empty()) out.push_back('|');
      out += level;
    }
    i = end + 1;
  }
  return out;
}

std::string key(std::string_view path) { return text::lower(clean(path)); }

bool same(std::string_view a, std::string_view b) { return a == b || text::lower(a) == text::lower(b); }

bool is_under(std::string_view path, std::string_view ancestor) {
  // ASCII lowers letter by letter: compared in place, with nothing made.
  if (text::is_ascii(path) && text::is_ascii(ancestor)) {
    // The length test comes first, since the next line reads the byte after the ancestor. That
    // byte must be a bar: "Animalsx|Dogs" is not under "Animals".
    if (path.size() < ancestor.size() || !text::ascii_iequal(path.substr(0, ancestor.size()), ancestor)) return false;
    return path.size() == ancestor.size() || path[ancestor.size()] == '|';
  }
  // Lowering can change the length in bytes, so sizes are taken from the lowered texts.
  const std::string p = text::lower(path);
  const std::string a = text::lower(ancestor);
  if (p == a) return true;
  return p.size() > a.size() && p.compare(0, a.size(), a) == 0 && p[a.size()] == '|';
}

}  // namespace catalog::keywords
