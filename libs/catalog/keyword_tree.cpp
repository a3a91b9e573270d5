// The keyword summaries of the library: keyword texts with their photo
// counts, the keyword tree, and keyword suggestions.
#include <algorithm>
#include <unordered_map>

#include "catalog/catalog.hpp"
#include "catalog/keyword_list.hpp"
#include "catalog/text.hpp"

namespace catalog {

namespace {

bool counted(const model::Photo& photo) { return !photo.deleted && !photo.local; }

// TreeBuilder: the working records of one keyword_tree call.
class TreeBuilder {
 public:
  // chain: the level indices of a text from its top level down, creating
  // the levels it lacks. Levels below kMaxLevels are not followed.
  const std::vector<std::size_t>& chain(const std::string& keyword) {
    if (const auto it = memo_.find(keyword); it != memo_.end()) return it->second;
    std::vector<std::size_t> out;
    std::string display, folded;
    std::size_t i = 0;
    while (i <= keyword.size() && out.size() < keywords::kMaxLevels) {
      const auto bar = keyword.find('|', i);
      const auto end = bar == std::string::npos ? keyword.size() : bar;
      const std::string_view level = text::trim(std::string_view(keyword).substr(i, end - i));
      i = end + 1;
      if (level.empty()) continue;
      const std::string lower = text::lower(level);
      if (!out.empty()) {
        display.push_back('|');
        folded.push_back('|');
      }
      display += level;
      folded += lower;
      if (const auto found = index_.find(folded); found != index_.end()) {
        out.push_back(found->second);
        continue;
      }
      const std::size_t id = levels_.size();
      levels_.push_back(Level{std::string(level), lower, display, 0, 0, {}});
      if (out.empty())
        roots_.push_back(id);
      else
        levels_[out.back()].children.push_back(id);
      index_.emplace(folded, id);
      out.push_back(id);
    }
    return memo_.emplace(keyword, std::move(out)).first->second;
  }

  void count(const std::string& keyword, std::uint64_t ordinal) {
    for (const std::size_t id : chain(keyword)) {
      Level& l = levels_[id];
      if (l.last == ordinal) continue;
      l.last = ordinal;
      ++l.count;
    }
  }

  std::vector<keywords::KeywordNode> build() const { return build_list(roots_); }

 private:
  struct Level {
    std::string name;
    std::string folded;
    std::string path;
    std::uint64_t count;
    std::uint64_t last;
    std::vector<std::size_t> children;
  };

  std::vector<keywords::KeywordNode> build_list(std::vector<std::size_t> ids) const {
    std::stable_sort(ids.begin(), ids.end(),
                     [&](std::size_t a, std::size_t b) { return levels_[a].folded < levels_[b].folded; });
    std::vector<keywords::KeywordNode> out;
    out.reserve(ids.size());
    for (const std::size_t id : ids) {
      const Level& l = levels_[id];
      out.push_back(keywords::KeywordNode{l.name, l.path, l.count, build_list(l.children)});
    }
    return out;
  }

  std::vector<Level> levels_;
  std::vector<std::size_t> roots_;
  std::unordered_map<std::string, std::size_t> index_;
  std::unordered_map<std::string, std::vector<std::size_t>> memo_;
};

}  // namespace

std::vector<std::pair<std::string, std::uint64_t>> Catalog::keywords() const {
  std::unordered_map<std::string, std::uint64_t> counts;
  for (const auto& [id, photo] : d_.photos) {
    if (!counted(*photo)) continue;
    for (const auto& k : photo->meta.keywords) ++counts[k];
  }
  std::vector<std::pair<std::string, std::uint64_t>> out(counts.begin(), counts.end());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

std::vector<keywords::KeywordNode> Catalog::keyword_tree() const {
  TreeBuilder tree;
  for (const auto& [key, listed] : d_.keyword_list) tree.chain(listed.path);
  std::uint64_t ordinal = 0;
  for (const auto& [id, photo] : d_.photos) {
    if (!counted(*photo)) continue;
    ++ordinal;
    for (const auto& k : photo->meta.keywords) tree.count(k, ordinal);
  }
  return tree.build();
}

std::vector<std::string> Catalog::keyword_suggestions(const std::vector<std::string>& context, std::string_view prefix,
                                                      std::size_t limit) const {
  if (limit == 0) return {};
  // Candidates: the texts in use, then the listed keywords not among them.
  std::vector<std::pair<std::string, std::uint64_t>> candidates = keywords();
  {
    std::unordered_map<std::string, bool> seen;  // exact texts and lower-case forms gathered so far
    for (const auto& [t, n] : candidates) {
      seen.emplace(t, true);
      seen.emplace(text::lower(t), true);
    }
    for (const auto& [key, listed] : d_.keyword_list) {
      if (seen.contains(listed.path) || seen.contains(text::lower(listed.path))) continue;
      candidates.emplace_back(listed.path, 0);
      seen.emplace(listed.path, true);
      seen.emplace(text::lower(listed.path), true);
    }
  }
  std::vector<std::string> context_lower;
  context_lower.reserve(context.size());
  for (const auto& c : context) context_lower.push_back(text::lower(c));
  auto in_context = [&](const std::string& t) {
    const std::string l = text::lower(t);
    for (std::size_t i = 0; i < context.size(); ++i)
      if (context[i] == t || context_lower[i] == l) return true;
    return false;
  };
  const std::string p = text::lower(text::trim(prefix));

  struct Scored {
    std::int64_t score;
    std::string lower;
    const std::string* text;
  };
  std::vector<Scored> scored;
  auto saturate = [](std::uint64_t v) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(v, static_cast<std::uint64_t>(INT64_MAX / 4)));
  };
  if (p.empty()) {
    std::unordered_map<std::string, std::uint64_t> together;
    if (!context.empty()) {
      for (const auto& [id, photo] : d_.photos) {
        if (!counted(*photo)) continue;
        const auto& ks = photo->meta.keywords;
        if (std::none_of(ks.begin(), ks.end(), in_context)) continue;
        for (const auto& k : ks)
          if (!in_context(k)) ++together[k];
      }
    }
    for (const auto& [t, n] : candidates) {
      if (in_context(t)) continue;
      const auto it = together.find(t);
      const std::uint64_t co = it == together.end() ? 0 : it->second;
      scored.push_back(Scored{saturate(n) + 1000000 * saturate(std::min<std::uint64_t>(co, 1u << 30)), text::lower(t), &t});
    }
  } else {
    for (const auto& [t, n] : candidates) {
      if (in_context(t)) continue;
      std::string l = text::lower(t);
      const auto bar = l.rfind('|');
      const std::string_view q = bar == std::string::npos ? std::string_view(l) : std::string_view(l).substr(bar + 1);
      std::int64_t bonus = 0;
      if (l.starts_with(p) || q.starts_with(p))
        bonus = 2000000;
      else if (l.find(p) != std::string::npos)
        bonus = 1000000;
      else
        continue;
      scored.push_back(Scored{saturate(n) + bonus, std::move(l), &t});
    }
  }
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.lower < b.lower;
  });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < scored.size() && i < limit; ++i) out.push_back(*scored[i].text);
  return out;
}

}  // namespace catalog
