#include "catalog/internal/shared_settings.hpp"

#include <algorithm>
#include <cstring>

#include "develop/settings_json.hpp"
#include "json/record.hpp"

namespace catalog::internal {

SettingsPool::SettingsPool() {
  // The default record under the text the writer gives it, when that text
  // reads back as the default record.
  const std::string text = json::to_text(*model::default_settings());
  if (auto back = json::from_text<develop::settings::DevelopSettings>(text); back && *back == *model::default_settings())
    add(text, model::default_settings());
}

SettingsPool::Shard& SettingsPool::shard_of(std::string_view text, std::size_t& hash) {
  hash = Hash{}(text);
  return shards_[(hash >> 7) % shards_.size()];
}

model::Settings SettingsPool::find(std::string_view text) {
  std::size_t hash = 0;
  Shard& s = shard_of(text, hash);
  std::lock_guard lock(s.mutex);
  auto it = s.records.find(text);
  return it == s.records.end() ? model::Settings{} : it->second;
}

model::Settings SettingsPool::add(std::string_view text, const model::Settings& settings) {
  if (!settings || text.size() > kMaxText) return settings;
  std::size_t hash = 0;
  Shard& s = shard_of(text, hash);
  std::lock_guard lock(s.mutex);
  if (auto it = s.records.find(text); it != s.records.end()) return it->second;
  if (s.bytes + text.size() > kShardBytes) {
    // Records that no photo shares yet make room for the next ones.
    for (auto it = s.records.begin(); it != s.records.end();) {
      if (it->second.use_count() <= 2) {
        s.bytes -= it->first.size();
        it = s.records.erase(it);
      } else {
        ++it;
      }
    }
    if (s.bytes + text.size() > kShardBytes) return settings;
  }
  s.records.emplace(std::string(text), settings);
  s.bytes += text.size();
  return settings;
}

std::size_t SettingsPool::size() {
  std::size_t n = 0;
  for (Shard& s : shards_) {
    std::lock_guard lock(s.mutex);
    n += s.records.size();
  }
  return n;
}

const model::Settings* RecentDevelop::match(std::string_view ahead, std::size_t& length) {
  for (std::size_t k = 0; k < size_; ++k) {
    const std::string_view t = list_[k].first;
    if (ahead.size() < t.size() || std::memcmp(ahead.data(), t.data(), t.size()) != 0) continue;
    std::rotate(list_.begin(), list_.begin() + static_cast<std::ptrdiff_t>(k),
                list_.begin() + static_cast<std::ptrdiff_t>(k) + 1);
    length = t.size();
    return &list_[0].second;
  }
  return nullptr;
}

void RecentDevelop::add(std::string_view text, model::Settings settings) {
  // Only a whole object stands for itself at the start of other input.
  if (text.size() < 2 || text.front() != '{' || text.back() != '}' || !settings) return;
  if (size_ < kSize) ++size_;
  std::rotate(list_.begin(), list_.begin() + static_cast<std::ptrdiff_t>(size_) - 1,
              list_.begin() + static_cast<std::ptrdiff_t>(size_));
  list_[0] = {text, std::move(settings)};
}

json::Status DevelopRecords::read(json::Reader& in, DevelopList& list) {
  std::vector<develop::settings::DevelopSettings> records;
  if (auto st = json::read(in, records); !st) return st;
  list.clear();
  list.reserve(records.size());
  // The default record is the catalog's own object when its text is the
  // default one's (0 and -0 are equal values of different texts).
  static const std::string default_text = json::to_text(*model::default_settings());
  for (auto& r : records) {
    const bool plain = r == *model::default_settings() && json::to_text(r) == default_text;
    list.push_back(plain ? model::default_settings() : model::make_settings(std::move(r)));
  }
  develop_hint().list = &list;
  return {};
}

void DevelopRecords::write(json::Writer& w, const DevelopList& list) {
  w.begin_array();
  for (const auto& s : list) json::write(w, *s);
  w.end_array();
}

DevelopList share_develop(const std::vector<std::pair<const model::Settings*, std::uint64_t>>& held,
                          DevelopPlaces& places) {
  // Values by the hash of their text; of objects with one hash, those
  // equal in value to the first of a group join it (equal values of
  // different texts, 0 and -0, differ in their hashes).
  struct Group {
    const model::Settings* first;
    std::uint64_t photos;
    std::vector<const void*> objects;
  };
  static const std::uint64_t default_hash = model::default_settings()->hash64();
  std::vector<Group> groups;
  std::unordered_multimap<std::uint64_t, std::size_t> by_hash;
  for (const auto& [settings, photos] : held) {
    const std::uint64_t h = *settings == model::default_settings() ? default_hash : (*settings)->hash64();
    std::size_t group = groups.size();
    for (auto [it, end] = by_hash.equal_range(h); it != end; ++it) {
      const Group& g = groups[it->second];
      if (*g.first == *settings || **g.first == **settings) {
        group = it->second;
        break;
      }
    }
    if (group == groups.size()) {
      groups.push_back(Group{settings, 0, {}});
      by_hash.emplace(h, group);
    }
    groups[group].photos += photos;
    groups[group].objects.push_back(settings->get());
  }
  DevelopList list;
  for (const Group& g : groups) {
    if (g.photos < 2) continue;
    for (const void* o : g.objects) places.emplace(o, list.size());
    list.push_back(*g.first);
  }
  return list;
}

const DevelopPlaces*& develop_places() {
  thread_local const DevelopPlaces* places = nullptr;
  return places;
}

DevelopHint& develop_hint() {
  thread_local DevelopHint hint;
  return hint;
}

}  // namespace catalog::internal
