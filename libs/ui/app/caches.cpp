/*
 * Keeps one result for each question the panels ask about the catalog and does the work again only
 * when its key differs. Questions that depend on the catalog alone go through get with the
 * revision as key; suggestions and album counts fold the revision and their arguments into a hash;
 * people and filter chips compare a Filter stored beside the entry. An entry remembers only its
 * latest key, so alternating between two arguments rebuilds each time. No lock guards the entries,
 * so calls on one Caches must not overlap.
 */
#include "ui/app/caches.hpp"

#include <algorithm>

#include "catalog/rule_eval.hpp"
#include "catalog/text.hpp"

namespace ui {
namespace {

// Hash: FNV-1a over the key's fields, each with its length.
class Hash {
 public:
  // The length goes in first so that neighbouring texts can't run together: "ab" then "c" and "a"
  // then "bc" hold the same letters but feed different bytes.
  Hash& add(std::string_view s) {
    add(static_cast<std::uint64_t>(s.size()));
    for (unsigned char c : s) mix(c);
    return *this;
  }
  Hash& add(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) mix(static_cast<unsigned char>(v >> (8 * i)));
    return *this;
  }
  std::uint64_t value() const { return h_; }

 private:
  void mix(unsigned char c) {
    h_ ^= c;
    h_ *= 0x100000001b3ull;
  }
  std::uint64_t h_ = 0xcbf29ce484222325ull;
};

// Callers keyed by the revision alone pass hash 0; those that hash the revision themselves pass
// revision 0. build runs before the entry is assigned, so if it throws, the former value and its
// key stay.
template <class T, class Build>
std::shared_ptr<const T> get(std::optional<CacheEntry<T>>& entry, std::uint64_t revision, std::uint64_t hash,
                             Build&& build) {
  if (entry && entry->value && entry->revision == revision && entry->hash == hash) return entry->value;
  entry = CacheEntry<T>{revision, hash, std::make_shared<const T>(build())};
  return entry->value;
}

bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

}  // namespace

std::string time_key(const std::string& now) {
  // Byte 16 is the first one cut off. If its top bits are 10 it continues a UTF-8 character that
  // the cut would split, so the whole text is returned.
  if (now.size() > 16 && (static_cast<unsigned char>(now[16]) & 0xC0) != 0x80) return now.substr(0, 16);
  return now;
}

std::vector<std::string> distinct_names(std::vector<std::string> names) {
  std::erase_if(names, [](const std::string& n) { return blank(n); });
  // A library holds few distinct names among many photos: rank the distinct
  // lower-case forms once and sort by rank (stable, as by the forms).
  std::unordered_map<std::string, std::size_t> rank_of;
  std::vector<std::size_t> rank(names.size());
  {
    std::unordered_map<std::string_view, std::string> folded;
    std::vector<std::string> keys;
    // The keys of folded are views into names, so names must not change until this block ends; the
    // moves into out come after it.
    for (const auto& n : names) {
      auto [it, fresh] = folded.try_emplace(n);
      if (fresh) {
        it->second = catalog::text::ascii_lower(n);
        // "canon" and "Canon" share one lower-case form, which enters keys once. The 0 is a
        // placeholder until the sorted position is known.
        if (rank_of.emplace(it->second, 0).second) keys.push_back(it->second);
      }
    }
    std::sort(keys.begin(), keys.end());
    for (std::size_t i = 0; i < keys.size(); ++i) rank_of[keys[i]] = i;
    for (std::size_t i = 0; i < names.size(); ++i) rank[i] = rank_of[folded[names[i]]];
  }
  std::vector<std::size_t> order(names.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // For canon, Canon, Nikon, Canon the ranks are 0, 0, 1, 0 and the order becomes 0, 1, 3, 2; the
  // second Canon then follows the first and is dropped.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return rank[a] < rank[b]; });
  std::vector<std::string> out;
  for (std::size_t i : order)
    if (out.empty() || out.back() != names[i]) out.push_back(std::move(names[i]));
  return out;
}

LibraryCounts count_library(const catalog::Catalog& c) {
  const catalog::PhotoTally& t = c.tally();
  return LibraryCounts{.all = t.shown, .picks = t.picks, .deleted = t.deleted};
}

std::shared_ptr<const LibraryCounts> Caches::library_counts(const catalog::Catalog& c) {
  return get(library_counts_, c.revision(), 0, [&] { return count_library(c); });
}

std::shared_ptr<const std::vector<catalog::query::DateGroup>> Caches::date_groups(const catalog::Catalog& c) {
  return get(date_groups_, c.revision(), 0, [&] { return c.date_groups(); });
}

std::shared_ptr<const std::vector<catalog::folders::FolderNode>> Caches::folder_tree(const catalog::Catalog& c) {
  return get(folder_tree_, c.revision(), 0, [&] { return c.folder_tree(); });
}

std::shared_ptr<const std::vector<catalog::keywords::KeywordNode>> Caches::keyword_tree(const catalog::Catalog& c) {
  return get(keyword_tree_, c.revision(), 0, [&] { return c.keyword_tree(); });
}

// Names stay in the catalog's order, with repeats and blanks kept, unlike the cameras and lenses
// of filter_values.
std::shared_ptr<const std::vector<std::string>> Caches::person_names(const catalog::Catalog& c) {
  return get(person_names_, c.revision(), 0, [&] {
    std::vector<std::string> out;
    for (const auto& p : c.people()) out.push_back(p.name);
    return out;
  });
}

std::shared_ptr<const FilterValues> Caches::filter_values(const catalog::Catalog& c) {
  return get(filter_values_, c.revision(), 0, [&] {
    FilterValues v;
    std::vector<std::string> cameras, lenses;
    for (const auto& [id, photo] : c.photos()) {
      if (photo->deleted || photo->local) continue;
      cameras.push_back(photo->meta.camera);
      lenses.push_back(photo->meta.lens);
    }
    v.cameras = distinct_names(std::move(cameras));
    v.lenses = distinct_names(std::move(lenses));
    for (auto& [name, count] : c.keywords()) v.keywords.push_back(name);
    return v;
  });
}

// An album id without an entry is either not smart or has no problems, so an empty map means
// nothing to report.
std::shared_ptr<const Caches::Problems> Caches::smart_album_problems(const catalog::Catalog& c) {
  return get(problems_, c.revision(), 0, [&] {
    Problems out;
    for (const auto& [id, album] : c.albums()) {
      if (!album.is_smart()) continue;
      auto problems = c.smart_album_problems(id);
      if (!problems.empty()) out.emplace(id.value, std::move(problems));
    }
    return out;
  });
}

std::shared_ptr<const std::vector<std::string>> Caches::suggestions(const catalog::Catalog& c,
                                                                    const std::vector<std::string>& present,
                                                                    std::string_view typed, std::size_t limit) {
  Hash h;
  // The count of present marks where the list ends: {"a"} with "b" typed must not hash like {"a",
  // "b"} with nothing typed. The order of present counts too.
  h.add(c.revision()).add(present.size());
  for (const auto& p : present) h.add(p);
  h.add(typed).add(static_cast<std::uint64_t>(limit));
  return get(suggestions_, 0, h.value(), [&] { return c.keyword_suggestions(present, typed, limit); });
}

std::shared_ptr<const Caches::AlbumCounts> Caches::album_counts(const catalog::Catalog& c, const std::string& now) {
  // Whether a smart album depends on the clock can change only with the catalog, so the albums are
  // scanned once per revision and not at each call.
  if (!depends_on_now_ || depends_on_now_->first != c.revision()) {
    bool depends = false;
    for (const auto& [id, album] : c.albums()) {
      if (album.smart && album.smart->depends_on_now()) {
        depends = true;
        break;
      }
    }
    depends_on_now_ = std::pair{c.revision(), depends};
  }
  // With no such album the key stays empty and the hash ignores the clock; otherwise 12:34:05 and
  // 12:34:59 give the same key and share one count.
  const std::string key = depends_on_now_->second ? time_key(now) : std::string();
  Hash h;
  h.add(c.revision()).add(key);
  return get(album_counts_, 0, h.value(), [&] {
    // The rules get the full clock text, seconds included, before the first count, and it is taken
    // back after the last; album_count must stay between the two calls.
    if (!key.empty()) catalog::rules::set_now(now);
    AlbumCounts out;
    for (const auto& [id, album] : c.albums()) out.emplace(id.value, c.album_count(id));
    if (!key.empty()) catalog::rules::set_now(std::nullopt);
    return out;
  });
}

std::shared_ptr<const std::vector<catalog::query::Person>> Caches::people(const catalog::Catalog& c,
                                                                           const catalog::query::Filter& view) {
  catalog::query::Filter copy = view;
  // The chosen person is cleared before both the comparison and the query, so picking someone else
  // in the same view still hits.
  copy.person.reset();
  if (people_ && people_->revision == c.revision() && people_filter_ == copy) return people_->value;
  people_ = CacheEntry<std::vector<catalog::query::Person>>{c.revision(), 0,
                                                            std::make_shared<const std::vector<catalog::query::Person>>(
                                                                c.people_in(copy))};
  // Stored only after people_in has read copy and the entry is in place; people_ and
  // people_filter_ form one key and must change together.
  people_filter_ = std::move(copy);
  return people_->value;
}

std::shared_ptr<const std::vector<engine::view::FilterChip>> Caches::filter_chips(const catalog::query::Filter& filter,
                                                                                  const catalog::Catalog& c) {
  // The whole filter is compared, chosen person included, so a change of person rebuilds the chips
  // though it leaves the people entry alone.
  if (chips_ && chips_->revision == c.revision() && chips_filter_ == filter) return chips_->value;
  chips_ = CacheEntry<std::vector<engine::view::FilterChip>>{
      c.revision(), 0, std::make_shared<const std::vector<engine::view::FilterChip>>(engine::view::filter_chips(filter, c))};
  chips_filter_ = filter;
  return chips_->value;
}

}  // namespace ui
