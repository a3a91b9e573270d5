// Keyword path rules (reparent, closest, dedupe) and the catalog's
// read-only keyword queries (keyword_path, has_keyword, typed_keyword,
// default_keyword_parent).
#include <unordered_set>

#include "catalog/catalog.hpp"
#include "catalog/keyword_list.hpp"
#include "catalog/text.hpp"

namespace catalog::keywords {

namespace {

// levels: the pieces of a path between "|" that are not blank, trimmed or
// as written.
std::vector<std::string_view> levels(std::string_view path, bool trimmed) {
  // The views returned point into path, so the text behind it must outlive them.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // The test is <= so that the piece after the last bar is looked at too. When no bar is left, end
  // is the size and i moves past it, which ends the loop.
  while (i <= path.size()) {
    const auto bar = path.find('|', i);
    const auto end = bar == std::string_view::npos ? path.size() : bar;
    const std::string_view piece = path.substr(i, end - i);
    const std::string_view t = text::trim(piece);
    if (!t.empty()) out.push_back(trimmed ? t : piece);
    i = end + 1;
  }
  return out;
}

// Takes the first count parts, or all of them when there are fewer.
std::string join(const std::vector<std::string_view>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count && i < parts.size(); ++i) {
    if (i) out.push_back('|');
    out += parts[i];
  }
  return out;
}

}  // namespace

// One more than the bars, so the path must be clean: "a||b" would count as 3 and an empty text as
// 1.
std::size_t level_count(std::string_view clean_path) {
  std::size_t n = 1;
  for (char c : clean_path)
    if (c == '|') ++n;
  return n;
}

// Drops as many levels from path as from has, without comparing them, so the caller must know that
// path lies under from. The levels kept stay as written: "A| |B " from " A " to "X" gives "X|B ".
std::string reparent(std::string_view path, std::string_view from, std::string_view to) {
  const std::size_t n = levels(from, true).size();
  const auto pieces = levels(path, false);
  std::string out(to);
  for (std::size_t i = n; i < pieces.size(); ++i) {
    if (!out.empty()) out.push_back('|');
    out += pieces[i];
  }
  return out;
}

// The result points into candidates and is null when none fits.
const std::string* closest(std::string_view path, const std::vector<std::string>& candidates) {
  const std::string* best = nullptr;
  std::size_t depth = 0;
  for (const auto& c : candidates) {
    if (!is_under(path, c)) continue;
    const std::size_t d = level_count(c);
    // With >= the later of two equally deep candidates wins.
    if (best == nullptr || d >= depth) {
      best = &c;
      depth = d;
    }
  }
  return best;
}

void dedupe(std::vector<std::string>& keywords) {
  std::unordered_set<std::string> seen;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < keywords.size(); ++i) {
    if (keywords[i].empty()) continue;
    if (!seen.insert(text::lower(keywords[i])).second) continue;
    // Kept texts move down in place, in their first order. The test avoids moving a text onto
    // itself.
    if (kept != i) keywords[kept] = std::move(keywords[i]);
    ++kept;
  }
  keywords.resize(kept);
}

}  // namespace catalog::keywords

namespace catalog {

std::optional<std::string> Catalog::keyword_path(std::string_view typed) const {
  const std::string c = keywords::clean(typed);
  if (c.empty()) return std::nullopt;
  if (const auto it = d_->keyword_list.find(text::lower(c)); it != d_->keyword_list.end()) return it->second.path;
  const std::size_t n = keywords::level_count(c);
  // A level above a listed keyword is known too. "animals" has one level, so the listed
  // "Animals|Dogs" is cut to "Animals", in the listed spelling.
  for (const auto& [key, listed] : d_->keyword_list)
    if (keywords::is_under(listed.path, c)) return keywords::join(keywords::levels(listed.path, true), n);
  for (const auto& [id, photo] : d_->photos) {
    // Keywords found only on deleted or local photos do not count as known.
    if (photo->deleted || photo->local) continue;
    for (const auto& k : photo->meta.keywords)
      if (keywords::is_under(k, c)) return keywords::join(keywords::levels(k, true), n);
  }
  return std::nullopt;
}

bool Catalog::has_keyword(std::string_view typed) const { return keyword_path(typed).has_value(); }

// With several flagged keywords the first in list order is taken.
std::optional<std::string> Catalog::default_keyword_parent() const {
  for (const auto& [key, listed] : d_->keyword_list)
    if (listed.info.new_keywords_inside) return listed.path;
  return std::nullopt;
}

std::string Catalog::typed_keyword(std::string_view typed) const {
  std::string c = keywords::clean(typed);
  const auto parent = default_keyword_parent();
  // A text with a bar already names its place, so it gets no parent.
  if (!parent || c.empty() || c.find('|') != std::string::npos) return c;
  // A known top-level keyword stays where it is, in the spelling typed.
  if (keyword_path(c)) return c;
  return *parent + "|" + c;
}

}  // namespace catalog
