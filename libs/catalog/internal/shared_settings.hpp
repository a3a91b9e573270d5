// Develop records read from a snapshot are shared: every photo whose record
// has the same text (the default record, a preset applied to many photos)
// gets the same immutable object, parsed once. A pool lives for one reading
// of a file and may be used from several threads.
//
// The photo reader takes a hint: the text of the photo's "develop" value,
// found by a scan before the photo is read. With the hint set, a record
// whose text is in the pool is skipped and the pooled object taken;
// otherwise the record is read and, as it parsed, added to the pool.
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

// DevelopHint: what the reader of one photo knows about its "develop"
// value before reading it.
struct DevelopHint {
  SettingsPool* pool = nullptr;
  std::string_view text;  // the value's text
  model::Settings found;  // the pooled record of `text`, if any
};

// develop_hint: the calling thread's hint, used and cleared by the next
// "develop" value read.
DevelopHint& develop_hint();

// HintScope sets the calling thread's hint for one photo and clears it
// again.
class HintScope {
 public:
  explicit HintScope(DevelopHint hint) { develop_hint() = std::move(hint); }
  ~HintScope() { develop_hint() = DevelopHint{}; }
  HintScope(const HintScope&) = delete;
  HintScope& operator=(const HintScope&) = delete;
};

}  // namespace catalog::internal
