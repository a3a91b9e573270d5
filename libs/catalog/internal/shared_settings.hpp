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
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "catalog/photo.hpp"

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

// DevelopHint: what the reader of a photo's "develop" value may use: the
// pool of the file being read and the thread's recent records.
struct DevelopHint {
  SettingsPool* pool = nullptr;
  RecentDevelop recent;
};

// develop_hint: the calling thread's hint, used and cleared by the next
// "develop" value read.
DevelopHint& develop_hint();

// HintScope sets the calling thread's hint for the photos it reads and
// clears it again.
class HintScope {
 public:
  explicit HintScope(SettingsPool* pool) { develop_hint() = DevelopHint{pool, {}}; }
  ~HintScope() { develop_hint() = DevelopHint{}; }
  HintScope(const HintScope&) = delete;
  HintScope& operator=(const HintScope&) = delete;
};

}  // namespace catalog::internal
