// Recency store with byte costs, and the process-wide recency tick.
//
// Lru keeps values under keys with a cost each and a byte budget. Every
// insert and every hit takes the next tick of the process-wide counter
// TICK, so the smallest tick is the least recently used entry, and ticks of
// different stores (the preview memory cache, the media cache's thumbnail
// sources) compare directly. An insert evicts least recently used entries
// while the store is over budget, but never the entry just inserted.
//
//   preview::lru::Lru<int, std::string> l(100);
//   l.insert(1, "a", 60);
//   l.insert(2, "b", 60);   // over budget: 1 goes
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

namespace preview::lru {

// TICK: starts at 1 and only grows; next_tick yields the value before the
// increment.
inline std::atomic<std::uint64_t> TICK{1};
inline std::uint64_t next_tick() { return TICK.fetch_add(1, std::memory_order_relaxed); }

template <class K, class V, class H = std::hash<K>>
class Lru {
 public:
  struct Entry {
    V value;
    std::uint64_t cost = 0;
    std::uint64_t tick = 0;
  };

  explicit Lru(std::uint64_t budget = 0) : budget_(budget) {}

  // insert replaces an entry of the key, takes a new tick and evicts the
  // least recently used entries while over budget and more than one is left.
  void insert(K key, V value, std::uint64_t cost) {
    remove(key);
    const std::uint64_t tick = next_tick();
    order_.emplace(tick, key);
    map_.insert_or_assign(std::move(key), Entry{std::move(value), cost, tick});
    used_ += cost;
    trim();
  }

  // get: the value of a key, marked most recently used; nullptr on a miss.
  V* get(const K& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    const std::uint64_t tick = next_tick();
    order_.erase(it->second.tick);
    it->second.tick = tick;
    order_.emplace(tick, key);
    return &it->second.value;
  }

  // peek: the entry without touching it.
  const Entry* peek(const K& key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  bool contains(const K& key) const { return map_.contains(key); }

  // remove: the cost recorded for the key's entry, when there was one.
  std::optional<std::uint64_t> remove(const K& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    const std::uint64_t cost = it->second.cost;
    order_.erase(it->second.tick);
    used_ -= cost;
    map_.erase(it);
    return cost;
  }

  // oldest: the least recently used key and its tick.
  std::optional<std::pair<std::uint64_t, K>> oldest() const {
    if (order_.empty()) return std::nullopt;
    return *order_.begin();
  }
  std::optional<std::uint64_t> oldest_tick() const {
    if (order_.empty()) return std::nullopt;
    return order_.begin()->first;
  }
  // evict_oldest: removes the least recently used entry; its cost.
  std::optional<std::uint64_t> evict_oldest() {
    if (order_.empty()) return std::nullopt;
    K key = order_.begin()->second;
    return remove(key);
  }

  // set_budget: the new budget, trimmed to at once (one entry always stays).
  void set_budget(std::uint64_t bytes) {
    budget_ = bytes;
    trim();
  }
  void clear() {
    map_.clear();
    order_.clear();
    used_ = 0;
  }

  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  std::uint64_t used() const { return used_; }
  std::uint64_t budget() const { return budget_; }

  template <class F>
  void for_each(F&& f) const {
    for (const auto& [k, e] : map_) f(k, e);
  }

 private:
  void trim() {
    while (used_ > budget_ && map_.size() > 1) evict_oldest();
  }

  std::unordered_map<K, Entry, H> map_;
  std::map<std::uint64_t, K> order_;
  std::uint64_t used_ = 0;
  std::uint64_t budget_ = 0;
};

}  // namespace preview::lru
