// KeywordNumbers: the keywords of a catalog's photos kept as numbers.
//
// Every keyword text is given a number by a table of texts shared by a
// catalog and its copies (append-only, so a number names the same text in
// each). Each photo's keywords are kept as the numbers of its distinct
// texts, in the order they first appear, in one array; each number counts
// the photos holding it. Counting keywords then reads numbers laid out
// together instead of reaching every photo record and its scattered texts.
//
// The catalog changes its numbers in the same steps as its records
// (adding, removing and changing a photo's metadata), so they always agree
// with the records; a copy of the catalog shares them until either side
// changes.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalog/ids.hpp"

namespace catalog {

// KeywordTexts: keyword texts and their numbers; safe to share between
// threads. Beside each text, worked out once when first asked: its clean
// form (levels trimmed, empty levels left out) and the number of its key,
// the lower case of the clean form, with the keys' place in byte order.
class KeywordTexts {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  // numbers: the number of each text, new texts numbered in turn.
  void numbers(const std::vector<std::string>& texts, std::vector<std::uint32_t>& out);

  // View: the table under its lock for a run of look-ups. Numbers given to
  // it must have come from this table.
  class View {
   public:
    explicit View(KeywordTexts& table) : lock_(table.mutex_), t_(table) {}
    std::string_view text(std::uint32_t n) const { return t_.entries_[n].text; }
    // key: the text's key number; kNone for a text without a level.
    std::uint32_t key(std::uint32_t n);
    std::string_view clean(std::uint32_t n);
    std::string_view key_text(std::uint32_t k) const { return t_.keys_[k]; }
    // rank: the key's place among all keys known now, in byte order.
    std::uint32_t rank(std::uint32_t k);
    std::size_t keys() const { return t_.keys_.size(); }

   private:
    std::unique_lock<std::mutex> lock_;
    KeywordTexts& t_;
  };

 private:
  static constexpr std::uint32_t kUnset = UINT32_MAX - 1;
  struct Entry {
    std::string text;
    std::string clean;
  };
  std::mutex mutex_;
  std::deque<Entry> entries_;
  std::vector<std::uint32_t> key_of_;  // by text number, kUnset until asked
  std::unordered_map<std::string_view, std::uint32_t> by_text_;
  std::deque<std::string> keys_;
  std::unordered_map<std::string_view, std::uint32_t> by_key_;
  std::vector<std::uint32_t> rank_;  // by key number; valid for the first `ranked_` keys' count
  std::size_t ranked_ = 0;
};

class KeywordNumbers {
 public:
  KeywordNumbers() : texts_(std::make_shared<KeywordTexts>()) {}

  // add / remove / set: a photo entering, leaving, or its keywords changing.
  void add(model::PhotoId id, const std::vector<std::string>& keywords);
  void remove(model::PhotoId id);
  void set(model::PhotoId id, const std::vector<std::string>& keywords);

  // of: the numbers of a photo's distinct texts; false for no photo.
  bool of(model::PhotoId id, std::span<const std::uint32_t>& out) const;
  // holders: the photos holding the text numbered n.
  std::uint32_t holders(std::uint32_t n) const { return n < holders_.size() ? holders_[n] : 0; }
  std::size_t numbered() const { return holders_.size(); }
  std::size_t photos() const { return photos_; }
  // each: calls f(span of numbers) for each photo, in no set order.
  template <class F>
  void each(F&& f) const {
    for (const Slot& s : dense_)
      if (s.offset != kAbsent) f(std::span<const std::uint32_t>(pool_.data() + s.offset, s.size));
    for (const auto& [id, s] : sparse_) f(std::span<const std::uint32_t>(pool_.data() + s.offset, s.size));
  }
  // dense_bound: ids below it are found without hashing (for marks kept
  // by the callers in a plain array).
  std::uint64_t dense_bound() const { return dense_.size(); }
  KeywordTexts& texts() const { return *texts_; }

 private:
  static constexpr std::uint32_t kAbsent = UINT32_MAX;
  struct Slot {
    std::uint32_t offset = kAbsent, size = 0;
  };
  Slot* find(model::PhotoId id);
  const Slot* find(model::PhotoId id) const;
  void count(const Slot& s, bool in);
  void compact();

  std::shared_ptr<KeywordTexts> texts_;
  std::vector<std::uint32_t> pool_;
  std::size_t garbage_ = 0;
  std::vector<Slot> dense_;
  std::unordered_map<std::uint64_t, Slot> sparse_;
  std::vector<std::uint32_t> holders_;
  std::size_t photos_ = 0;
  std::vector<std::uint32_t> scratch_;
};

}  // namespace catalog
