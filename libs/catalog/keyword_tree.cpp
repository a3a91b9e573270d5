// The keyword summaries of the library: keyword texts with their photo
// counts, the keyword tree, and keyword suggestions.
#include <algorithm>
#include <memory>
#include <mutex>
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

namespace {

// Suggestion: a keyword text that may be suggested, in lower case too,
// with its photo count.
// `leaf` is where the last level starts in `lower`; `rank` is the place
// in the order of the lower-case texts (ties in list order), so that
// ranking compares numbers instead of texts.
struct Suggestion {
  std::string text;
  std::string lower;
  std::uint64_t count = 0;
  std::uint32_t leaf = 0;
  std::uint32_t rank = 0;
};

// KeywordIndex: the keyword counts of a catalog in one state and the
// texts suggestions choose from: the texts in use, then the listed
// keywords not among them (by exact text or lower case).
// `by_lower` and `by_leaf` are the suggestions' places sorted by their
// lower-case text and by their last level, so that the texts starting with
// a typed prefix are found by halving.
struct KeywordIndex {
  std::uint64_t state = 0;
  std::vector<std::pair<std::string, std::uint64_t>> counts;
  std::vector<Suggestion> suggestions;
  std::vector<std::uint32_t> by_lower, by_leaf;
  std::uint64_t most = 0;  // the highest count
};

std::shared_ptr<const KeywordIndex> build_keyword_index(const Catalog& catalog) {
  auto index = std::make_shared<KeywordIndex>();
  index->state = catalog.state();
  std::unordered_map<std::string, std::uint64_t> counts;
  for (const auto& [id, photo] : catalog.photos()) {
    if (!counted(*photo)) continue;
    for (const auto& k : photo->meta.keywords) ++counts[k];
  }
  index->counts.assign(counts.begin(), counts.end());
  std::sort(index->counts.begin(), index->counts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  auto& list = index->suggestions;
  list.reserve(index->counts.size());
  std::unordered_map<std::string, bool> seen;  // exact texts and lower-case forms gathered so far
  for (const auto& [t, n] : index->counts) {
    list.push_back(Suggestion{t, text::lower(t), n});
    seen.emplace(t, true);
    seen.emplace(list.back().lower, true);
  }
  for (const auto& [key, listed] : catalog.keyword_list()) {
    std::string lower = text::lower(listed.path);
    if (seen.contains(listed.path) || seen.contains(lower)) continue;
    seen.emplace(listed.path, true);
    seen.emplace(lower, true);
    list.push_back(Suggestion{listed.path, std::move(lower), 0});
  }
  std::vector<std::uint32_t> order(list.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return list[a].lower < list[b].lower; });
  for (std::uint32_t r = 0; r < order.size(); ++r) list[order[r]].rank = r;
  for (Suggestion& c : list) {
    const auto bar = c.lower.rfind('|');
    c.leaf = bar == std::string::npos ? 0 : static_cast<std::uint32_t>(bar + 1);
    index->most = std::max(index->most, c.count);
  }
  index->by_leaf = order;
  std::stable_sort(index->by_leaf.begin(), index->by_leaf.end(), [&](std::uint32_t a, std::uint32_t b) {
    return std::string_view(list[a].lower).substr(list[a].leaf) < std::string_view(list[b].lower).substr(list[b].leaf);
  });
  index->by_lower = std::move(order);
  return index;
}

// keyword_index: the index of the catalog as it is now. Suggestions are
// asked for at every keystroke while the catalog stays the same, so the
// last index is kept; a state names one content of one catalog and its
// copies, so the index is shared by them and by no other.
std::shared_ptr<const KeywordIndex> keyword_index(const Catalog& catalog) {
  static std::mutex mutex;
  static std::shared_ptr<const KeywordIndex> last;
  {
    std::lock_guard lock(mutex);
    if (last && last->state == catalog.state()) return last;
  }
  auto made = build_keyword_index(catalog);
  std::lock_guard lock(mutex);
  last = made;
  return made;
}

}  // namespace

std::vector<std::pair<std::string, std::uint64_t>> Catalog::keywords() const { return keyword_index(*this)->counts; }

std::vector<keywords::KeywordNode> Catalog::keyword_tree() const {
  TreeBuilder tree;
  for (const auto& [key, listed] : d_->keyword_list) tree.chain(listed.path);
  std::uint64_t ordinal = 0;
  for (const auto& [id, photo] : d_->photos) {
    if (!counted(*photo)) continue;
    ++ordinal;
    for (const auto& k : photo->meta.keywords) tree.count(k, ordinal);
  }
  return tree.build();
}

std::vector<std::string> Catalog::keyword_suggestions(const std::vector<std::string>& context, std::string_view prefix,
                                                      std::size_t limit) const {
  if (limit == 0) return {};
  const auto index = keyword_index(*this);
  const std::vector<Suggestion>& candidates = index->suggestions;
  std::vector<std::string> context_lower;
  context_lower.reserve(context.size());
  for (const auto& c : context) context_lower.push_back(text::lower(c));
  auto in_context_lower = [&](const std::string& t, const std::string& l) {
    for (std::size_t i = 0; i < context.size(); ++i)
      if (context[i] == t || context_lower[i] == l) return true;
    return false;
  };
  auto in_context = [&](const std::string& t) { return in_context_lower(t, text::lower(t)); };
  const std::string p = text::lower(text::trim(prefix));

  struct Scored {
    std::int64_t score;
    std::uint32_t rank;
    const std::string* text;
  };
  std::vector<Scored> scored;
  scored.reserve(candidates.size());
  auto saturate = [](std::uint64_t v) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(v, static_cast<std::uint64_t>(INT64_MAX / 4)));
  };
  if (p.empty()) {
    std::unordered_map<std::string, std::uint64_t> together;
    if (!context.empty()) {
      for (const auto& [id, photo] : d_->photos) {
        if (!counted(*photo)) continue;
        const auto& ks = photo->meta.keywords;
        if (std::none_of(ks.begin(), ks.end(), in_context)) continue;
        for (const auto& k : ks)
          if (!in_context(k)) ++together[k];
      }
    }
    for (const Suggestion& c : candidates) {
      if (in_context_lower(c.text, c.lower)) continue;
      const auto it = together.find(c.text);
      const std::uint64_t co = it == together.end() ? 0 : it->second;
      scored.push_back(Scored{saturate(c.count) + 1000000 * saturate(std::min<std::uint64_t>(co, 1u << 30)), c.rank, &c.text});
    }
  } else {
    // Texts starting with the prefix, or whose last level does, rank above
    // those merely containing it whenever no count reaches the difference
    // of the two bonuses; then, with enough of them, the others need not
    // be looked at.
    if (index->most < 1000000) {
      const auto starting = [&](const std::vector<std::uint32_t>& sorted, auto&& part) {
        const auto lo = std::partition_point(sorted.begin(), sorted.end(),
                                             [&](std::uint32_t i) { return part(candidates[i]) < p; });
        const auto hi = std::partition_point(lo, sorted.end(),
                                             [&](std::uint32_t i) { return part(candidates[i]).starts_with(p); });
        return std::pair(lo, hi);
      };
      const auto whole = [](const Suggestion& c) { return std::string_view(c.lower); };
      const auto leaf = [](const Suggestion& c) { return std::string_view(c.lower).substr(c.leaf); };
      const auto [lo, hi] = starting(index->by_lower, whole);
      const auto [leaf_lo, leaf_hi] = starting(index->by_leaf, leaf);
      const auto first_rank = static_cast<std::uint32_t>(lo - index->by_lower.begin());
      const auto end_rank = static_cast<std::uint32_t>(hi - index->by_lower.begin());
      const auto take = [&](std::uint32_t i) {
        const Suggestion& c = candidates[i];
        if (!context.empty() && in_context_lower(c.text, c.lower)) return;
        scored.push_back(Scored{saturate(c.count) + 2000000, c.rank, &c.text});
      };
      for (auto it = lo; it != hi; ++it) take(*it);
      for (auto it = leaf_lo; it != leaf_hi; ++it) {
        const std::uint32_t rank = candidates[*it].rank;
        if (rank < first_rank || rank >= end_rank) take(*it);
      }
      if (scored.size() < limit) scored.clear();
    }
    const bool found = !scored.empty();
    for (std::size_t i = 0; !found && i < candidates.size(); ++i) {
      const Suggestion& c = candidates[i];
      if (in_context_lower(c.text, c.lower)) continue;
      const std::string& l = c.lower;
      const std::string_view q = std::string_view(l).substr(c.leaf);
      std::int64_t bonus = 0;
      if (l.starts_with(p) || q.starts_with(p))
        bonus = 2000000;
      else if (l.find(p) != std::string::npos)
        bonus = 1000000;
      else
        continue;
      scored.push_back(Scored{saturate(c.count) + bonus, c.rank, &c.text});
    }
  }
  // Only the first `limit` are wanted: a partial sort by score, then by
  // lower-case text (the rank), equal texts in the candidates' order.
  const auto first = [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.rank < b.rank;
  };
  const std::size_t kept = std::min(limit, scored.size());
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(kept), scored.end(), first);
  std::vector<std::string> out;
  out.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) out.push_back(*scored[i].text);
  return out;
}

}  // namespace catalog
