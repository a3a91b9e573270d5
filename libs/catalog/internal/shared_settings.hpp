// Develop records read from a snapshot are shared: every photo whose record
// has the same text (the default record, a preset applied to many photos)
// gets the same immutable object, parsed once. A pool lives for one reading
// of a file and may be used from several threads.
//
// The photo reader takes a hint: the pool, and the records the thread met
// last. A record whose text is among those, or in the pool, is stepped
// over and the pooled object taken; otherwise the record is read and, as it
// parsed, added to the pool.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalog/photo.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

namespace catalog::internal {

class SettingsPool {
 public:
  // A new pool already holds the default record under its written text.
  SettingsPool();
  SettingsPool(const SettingsPool&) = delete;
  SettingsPool& operator=(const SettingsPool&) = delete;

  // find: the pooled record of `text`, or null.
  model::Settings find(std::string_view text);
  // add: pools `settings` as the record that `text` reads as, and answers
  // the record the pool holds for `text`: the one another reader added
  // first when two read the same text at once, else `settings`. Texts
  // longer than kMaxText are not pooled; a full pool first lets go of
  // records that only one photo holds, and when that frees nothing takes no
  // more.
  model::Settings add(std::string_view text, const model::Settings& settings);

  // size: the number of pooled records.
  std::size_t size();

  static constexpr std::size_t kMaxText = 64 * 1024;
  static constexpr std::size_t kShardBytes = 2 * 1024 * 1024;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Shard {
    std::mutex mutex;
    std::unordered_map<std::string, model::Settings, Hash, std::equal_to<>> records;
    std::size_t bytes = 0;
  };
  Shard& shard_of(std::string_view text, std::size_t& hash);

  std::array<Shard, 16> shards_;
};

// RecentDevelop: the develop records a reader met last, by their text in
// the input being read, most recent first. Most photos have the same record
// as one of the last few photos, and a record whose text begins the
// reader's input ahead is that record (a whole JSON object ends where its
// text does), so it is taken without scanning, hashing or reading the text.
class RecentDevelop {
 public:
  static constexpr std::size_t kSize = 8;
  // match: the record whose text the input `ahead` begins with (null when
  // none), and that text's length; moves it to the front.
  const model::Settings* match(std::string_view ahead, std::size_t& length);
  // add: a record and its text (a whole JSON object in the input, which
  // outlives this list), in front.
  void add(std::string_view text, model::Settings settings);

 private:
  std::array<std::pair<std::string_view, model::Settings>, kSize> list_{};
  std::size_t size_ = 0;
};

// DevelopList: the develop records a snapshot lists once, before its
// catalog, for the photos that share them; such a photo's "develop" is the
// record's place in the list (a number) instead of the record.
using DevelopList = std::vector<model::Settings>;

// DevelopRecords: the JSON form of a develop list, an array of develop
// records; once read, the photos the calling thread reads next name their
// records from it (until a ListScope ends). A record equal to the default
// one is the catalog's default object.
struct DevelopRecords {
  [[nodiscard]] static json::Status read(json::Reader& in, DevelopList& list);
  static void write(json::Writer& w, const DevelopList& list);
};

// DevelopHint: what the reader of a photo's "develop" value may use: the
// pool of the file being read, the thread's recent records and the list of
// the snapshot being read (a number names a record of it; without a list a
// number is refused as before).
struct DevelopHint {
  SettingsPool* pool = nullptr;
  RecentDevelop recent;
  const DevelopList* list = nullptr;
};

// develop_hint: the calling thread's hint, used and cleared by the next
// "develop" value read.
DevelopHint& develop_hint();

// HintScope sets the calling thread's hint for the photos it reads and
// clears it again.
class HintScope {
 public:
  explicit HintScope(SettingsPool* pool, const DevelopList* list = nullptr) {
    develop_hint() = DevelopHint{pool, {}, list};
  }
  ~HintScope() { develop_hint() = DevelopHint{}; }
  HintScope(const HintScope&) = delete;
  HintScope& operator=(const HintScope&) = delete;
};

// ListScope: the list that the calling thread's next photos name their
// develop records from, for the reading of one snapshot; cleared again at
// the end of the scope.
class ListScope {
 public:
  ListScope() = default;
  ~ListScope() { develop_hint().list = nullptr; }
  ListScope(const ListScope&) = delete;
  ListScope& operator=(const ListScope&) = delete;
};

// develop_places: while a snapshot of the earlier form (version 9) is
// written, the places in its develop list of the records that photos share
// (keyed by the record's address); a photo's "develop" found here is
// written as its place. The journal writes no such snapshot any more; the
// tests of its reading make them.
using DevelopPlaces = std::unordered_map<const void*, std::uint64_t>;
const DevelopPlaces*& develop_places();

// PlacesScope sets the calling thread's places for the snapshot it writes
// and clears them again.
class PlacesScope {
 public:
  explicit PlacesScope(const DevelopPlaces* places) { develop_places() = places; }
  ~PlacesScope() { develop_places() = nullptr; }
  PlacesScope(const PlacesScope&) = delete;
  PlacesScope& operator=(const PlacesScope&) = delete;
};

// share_develop: from the develop records of a snapshot's photos (each
// object once, in the order first met, with the number of photos holding
// it), the list of those whose value more than one photo holds, in the
// order first met; `places` gets the place of every object of such a value.
// Equal values held as separate objects (photos imported one by one) are
// listed once.
DevelopList share_develop(const std::vector<std::pair<const model::Settings*, std::uint64_t>>& held,
                          DevelopPlaces& places);

// list_shared_develop: share_develop for the photos of a catalog.
template <class PhotoMap>
DevelopList list_shared_develop(const PhotoMap& photos, DevelopPlaces& places) {
  std::unordered_map<const void*, std::size_t> seen;
  std::vector<std::pair<const model::Settings*, std::uint64_t>> held;
  for (const auto& [id, photo] : photos) {
    if (!photo || !photo->develop) continue;
    auto [it, fresh] = seen.try_emplace(photo->develop.get(), held.size());
    if (fresh) held.emplace_back(&photo->develop, 0);
    ++held[it->second].second;
  }
  return share_develop(held, places);
}

}  // namespace catalog::internal
