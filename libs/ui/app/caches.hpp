// Data derived from the whole catalog that panels show every frame, kept
// with the key it was built for (always including the catalog's revision,
// which never repeats across libraries) and rebuilt only when the key
// changes. Values are shared and immutable: a reference stays valid after
// its entry is replaced.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "catalog/catalog.hpp"
#include "catalog/filter.hpp"
#include "engine/session/chips.hpp"

namespace ui {

struct FilterValues {
  std::vector<std::string> cameras;
  std::vector<std::string> lenses;
  std::vector<std::string> keywords;
  bool operator==(const FilterValues&) const = default;
};

// LibraryCounts: the library block's numbers. all: photos neither deleted
// nor Local; picks: those flagged pick; deleted: deleted, not Local.
struct LibraryCounts {
  std::uint64_t all = 0, picks = 0, deleted = 0;
  bool operator==(const LibraryCounts&) const = default;
};
// count_library: read from the tally the catalog keeps as it changes.
LibraryCounts count_library(const catalog::Catalog& c);

template <class T>
struct CacheEntry {
  std::uint64_t revision = 0;
  std::uint64_t hash = 0;
  std::shared_ptr<const T> value;
};

class Caches {
 public:
  using AlbumCounts = std::unordered_map<std::uint64_t, std::uint64_t>;  // album id → photos
  using Problems = std::unordered_map<std::uint64_t, std::vector<catalog::rules::Problem>>;

  std::shared_ptr<const std::vector<catalog::query::DateGroup>> date_groups(const catalog::Catalog& c);
  std::shared_ptr<const std::vector<catalog::folders::FolderNode>> folder_tree(const catalog::Catalog& c);
  std::shared_ptr<const std::vector<catalog::keywords::KeywordNode>> keyword_tree(const catalog::Catalog& c);
  std::shared_ptr<const std::vector<std::string>> person_names(const catalog::Catalog& c);
  std::shared_ptr<const FilterValues> filter_values(const catalog::Catalog& c);
  // library_counts: recounted once per catalog revision.
  std::shared_ptr<const LibraryCounts> library_counts(const catalog::Catalog& c);
  std::shared_ptr<const Problems> smart_album_problems(const catalog::Catalog& c);
  std::shared_ptr<const std::vector<std::string>> suggestions(const catalog::Catalog& c,
                                                              const std::vector<std::string>& present,
                                                              std::string_view typed, std::size_t limit);
  // album_counts: `now` is the session's clock text; relative-date smart
  // albums make the entry last until the minute changes.
  std::shared_ptr<const AlbumCounts> album_counts(const catalog::Catalog& c, const std::string& now);
  // people: everybody in the view whichever person is chosen.
  std::shared_ptr<const std::vector<catalog::query::Person>> people(const catalog::Catalog& c,
                                                                     const catalog::query::Filter& view);
  // filter_chips: the view's filter chips, made again when the filter or
  // the catalog changes.
  std::shared_ptr<const std::vector<engine::view::FilterChip>> filter_chips(const catalog::query::Filter& filter,
                                                                            const catalog::Catalog& c);

 private:
  std::optional<CacheEntry<std::vector<catalog::query::DateGroup>>> date_groups_;
  std::optional<CacheEntry<std::vector<catalog::folders::FolderNode>>> folder_tree_;
  std::optional<CacheEntry<std::vector<catalog::keywords::KeywordNode>>> keyword_tree_;
  std::optional<CacheEntry<std::vector<std::string>>> person_names_;
  std::optional<CacheEntry<FilterValues>> filter_values_;
  std::optional<CacheEntry<LibraryCounts>> library_counts_;
  std::optional<CacheEntry<Problems>> problems_;
  std::optional<CacheEntry<std::vector<std::string>>> suggestions_;
  std::optional<CacheEntry<AlbumCounts>> album_counts_;
  std::optional<std::pair<std::uint64_t, bool>> depends_on_now_;  // revision, a smart album reads the clock
  std::optional<CacheEntry<std::vector<catalog::query::Person>>> people_;
  std::optional<catalog::query::Filter> people_filter_;
  std::optional<CacheEntry<std::vector<engine::view::FilterChip>>> chips_;
  std::optional<catalog::query::Filter> chips_filter_;
};

// time_key: the clock text cut to its minute (16 bytes) when it is longer.
std::string time_key(const std::string& now);
// distinct_names: blank names dropped, a stable case-folded sort, adjacent
// exact repeats removed.
std::vector<std::string> distinct_names(std::vector<std::string> names);

}  // namespace ui
