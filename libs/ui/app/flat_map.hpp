// FlatMap: a hash map whose entries lie side by side in one array, found
// through a table of their positions (open addressing, a power of two in
// size), so that a lookup reads two short runs of memory instead of a chain
// of nodes. Erasing moves the last entry into the gap, so an iteration that
// erases goes on from the same position.
//
// The key's hash is any 64-bit number (a photo id as it is, say): the table
// takes the top bits of its product with a large odd constant. `Stable`
// keeps each entry in an allocation of its own, so that a reference to a
// value stays valid until that entry is erased, whatever else is inserted
// or erased meanwhile (only the positions move).
//
//   FlatMap<PhotoId, Tex, PhotoIdHash> textures;
//   textures[id].key = 7;
//   if (auto it = textures.find(id); it != textures.end()) use(it->second);
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace ui::render {

template <class K, class V, class Hash, bool Stable = false>
class FlatMap {
 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<K, V>;

 private:
  using Stored = std::conditional_t<Stable, std::unique_ptr<value_type>, value_type>;
  using Storage = std::vector<Stored>;

  static value_type& entry_of(Stored& s) {
    if constexpr (Stable) return *s;
    else return s;
  }
  static const value_type& entry_of(const Stored& s) {
    if constexpr (Stable) return *s;
    else return s;
  }

  template <class Base, class Value>
  class Iter {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = std::remove_const_t<Value>;
    using difference_type = std::ptrdiff_t;
    using pointer = Value*;
    using reference = Value&;

    Iter() = default;
    explicit Iter(Base at) : at_(at) {}
    // A mutable iterator converts to a constant one.
    template <class B, class W>
      requires std::is_convertible_v<B, Base>
    Iter(const Iter<B, W>& other) : at_(other.base()) {}

    reference operator*() const { return entry_of(*at_); }
    pointer operator->() const { return &entry_of(*at_); }
    reference operator[](difference_type n) const { return entry_of(at_[n]); }
    Iter& operator++() { return ++at_, *this; }
    Iter operator++(int) { return Iter(at_++); }
    Iter& operator--() { return --at_, *this; }
    Iter operator--(int) { return Iter(at_--); }
    Iter& operator+=(difference_type n) { return at_ += n, *this; }
    Iter& operator-=(difference_type n) { return at_ -= n, *this; }
    friend Iter operator+(Iter i, difference_type n) { return i += n; }
    friend Iter operator+(difference_type n, Iter i) { return i += n; }
    friend Iter operator-(Iter i, difference_type n) { return i -= n; }
    friend difference_type operator-(const Iter& a, const Iter& b) { return a.at_ - b.at_; }
    friend bool operator==(const Iter& a, const Iter& b) { return a.at_ == b.at_; }
    friend auto operator<=>(const Iter& a, const Iter& b) { return a.at_ <=> b.at_; }
    Base base() const { return at_; }

   private:
    Base at_{};
  };

 public:
  using iterator = Iter<typename Storage::iterator, value_type>;
  using const_iterator = Iter<typename Storage::const_iterator, const value_type>;

  iterator begin() { return iterator(entries_.begin()); }
  iterator end() { return iterator(entries_.end()); }
  const_iterator begin() const { return const_iterator(entries_.begin()); }
  const_iterator end() const { return const_iterator(entries_.end()); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // erasures: a count that changes whenever an entry may have gone (an
  // erase, a clear, the map assigned): while it stays the same, a `Stable`
  // map's values stay where they were.
  std::uint64_t erasures() const { return erasures_.n; }

  iterator find(const K& key) {
    const std::size_t s = slot_of(key);
    return s == kNone ? end() : begin() + slots_[s];
  }
  const_iterator find(const K& key) const {
    const std::size_t s = slot_of(key);
    return s == kNone ? end() : begin() + slots_[s];
  }
  bool contains(const K& key) const { return slot_of(key) != kNone; }
  V& at(const K& key) {
    const std::size_t s = slot_of(key);
    if (s == kNone) throw std::out_of_range("FlatMap::at");
    return entry_of(entries_[slots_[s]]).second;
  }
  const V& at(const K& key) const {
    const std::size_t s = slot_of(key);
    if (s == kNone) throw std::out_of_range("FlatMap::at");
    return entry_of(entries_[slots_[s]]).second;
  }
  V& operator[](const K& key) { return try_emplace(key).first->second; }
  // try_emplace: the entry of `key`, made from `args` when there is none
  // (then true).
  template <class... Args>
  std::pair<iterator, bool> try_emplace(const K& key, Args&&... args) {
    if (const std::size_t s = slot_of(key); s != kNone) return {begin() + slots_[s], false};
    if ((entries_.size() + 1) * 2 > slots_.size()) rebuild(std::max<std::size_t>(16, slots_.size() * 2));
    std::size_t s = home(key);
    while (slots_[s] != kEmpty) s = (s + 1) & (slots_.size() - 1);
    const auto at = static_cast<std::uint32_t>(entries_.size());
    if constexpr (Stable)
      entries_.push_back(std::make_unique<value_type>(std::piecewise_construct, std::forward_as_tuple(key),
                                                      std::forward_as_tuple(std::forward<Args>(args)...)));
    else
      entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                            std::forward_as_tuple(std::forward<Args>(args)...));
    slots_[s] = at;
    return {begin() + at, true};
  }
  template <class W>
  std::pair<iterator, bool> emplace(const K& key, W&& value) {
    return try_emplace(key, std::forward<W>(value));
  }
  std::size_t erase(const K& key) {
    const std::size_t s = slot_of(key);
    if (s == kNone) return 0;
    remove(s);
    return 1;
  }
  // erase: the entry at `at` goes and the last one takes its place.
  iterator erase(const_iterator at) {
    const auto i = static_cast<std::size_t>(at - begin());
    remove(slot_of(entry_of(entries_[i]).first));
    return begin() + static_cast<std::ptrdiff_t>(i);
  }
  template <class Pred>
  std::size_t erase_if(Pred pred) {
    const std::size_t before = entries_.size();
    std::erase_if(entries_, [&](const Stored& e) { return pred(entry_of(e)); });
    if (entries_.size() != before) {
      rebuild(slots_.size());
      ++erasures_.n;
    }
    return before - entries_.size();
  }
  void clear() {
    ++erasures_.n;
    entries_.clear();
    std::fill(slots_.begin(), slots_.end(), kEmpty);
  }

 private:
  static constexpr std::uint32_t kEmpty = 0xffffffffu;
  static constexpr std::size_t kNone = ~std::size_t{0};

  std::size_t home(const K& key) const {
    // The top bits of a multiplication: keys often differ only in their
    // low bits.
    return static_cast<std::size_t>((static_cast<std::uint64_t>(Hash{}(key)) * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  std::size_t slot_of(const K& key) const {
    if (slots_.empty()) return kNone;
    for (std::size_t s = home(key);; s = (s + 1) & (slots_.size() - 1)) {
      if (slots_[s] == kEmpty) return kNone;
      if (entry_of(entries_[slots_[s]]).first == key) return s;
    }
  }
  void rebuild(std::size_t n) {
    slots_.assign(n, kEmpty);
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(n));
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      std::size_t s = home(entry_of(entries_[i]).first);
      while (slots_[s] != kEmpty) s = (s + 1) & (n - 1);
      slots_[s] = static_cast<std::uint32_t>(i);
    }
  }
  // remove: the entry of slot `s` goes; the slots after it that would no
  // longer be reached move back, and the last entry fills its place.
  void remove(std::size_t s) {
    const std::size_t mask = slots_.size() - 1;
    const std::uint32_t gone = slots_[s];
    std::size_t hole = s;
    for (std::size_t t = (s + 1) & mask; slots_[t] != kEmpty; t = (t + 1) & mask) {
      const std::size_t h = home(entry_of(entries_[slots_[t]]).first);
      // Moves back unless its home lies cyclically in (hole, t].
      if (((t - h) & mask) >= ((t - hole) & mask)) {
        slots_[hole] = slots_[t];
        hole = t;
      }
    }
    slots_[hole] = kEmpty;
    ++erasures_.n;
    const auto last = static_cast<std::uint32_t>(entries_.size() - 1);
    if (gone != last) {
      std::size_t m = home(entry_of(entries_[last]).first);
      while (slots_[m] != last) m = (m + 1) & mask;
      slots_[m] = gone;
      entries_[gone] = std::move(entries_[last]);
    }
    entries_.pop_back();
  }

  // Epoch: the erasure count, which an assignment of the map moves on
  // from both sides' (the entries held before are gone).
  struct Epoch {
    std::uint64_t n = 0;
    Epoch() = default;
    Epoch(const Epoch&) = default;
    Epoch& operator=(const Epoch& o) {
      n = std::max(n, o.n) + 1;
      return *this;
    }
  };

  Storage entries_;
  std::vector<std::uint32_t> slots_;
  unsigned shift_ = 64;
  Epoch erasures_;
};

}  // namespace ui::render
