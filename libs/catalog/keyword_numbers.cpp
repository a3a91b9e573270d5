/*
 * Counts the photos that carry each keyword by working on numbers in place of texts. A shared
 * table numbers each distinct text and, on first need, its lower-case key; a photo's distinct
 * numbers lie as one run in a common array, found through a slot by photo id. The catalog builds
 * these numbers from its photos at the first count, and copies them before a change if another
 * holder shares them. A run handed out is valid only until the numbers change, since adding or
 * removing a photo can move the array.
 */
#include "catalog/keyword_numbers.hpp"

#include <algorithm>
#include <numeric>
#include <unordered_set>

#include "base/panic.hpp"
#include "catalog/catalog.hpp"
#include "catalog/keywords.hpp"
#include "catalog/text.hpp"

namespace catalog {

// Equal texts get equal numbers within one call too: {"a", "b", "a"} on an empty table gives 0, 1,
// 0.
void KeywordTexts::numbers(const std::vector<std::string>& texts, std::vector<std::uint32_t>& out) {
  out.clear();
  std::lock_guard lock(mutex_);
  for (const std::string& t : texts) {
    const auto it = by_text_.find(t);
    if (it != by_text_.end()) {
      out.push_back(it->second);
      continue;
    }
    if (entries_.size() >= kUnset) throw base::Panic("keyword text table is full");
    const auto n = static_cast<std::uint32_t>(entries_.size());
    entries_.push_back(Entry{t, {}});
    key_of_.push_back(kUnset);
    // The map's key is a view of the text inside entries_. A deque leaves its elements in place
    // when it grows at the end, so the view stays valid; a vector could move short strings from
    // under it.
    by_text_.emplace(entries_.back().text, n);
    out.push_back(n);
  }
}

// Works the key out once and caches it, kNone included. "Animals|Dogs" and " animals | Dogs " are
// two texts with one key. The reference stays good because nothing here adds to key_of_.
std::uint32_t KeywordTexts::View::key(std::uint32_t n) {
  std::uint32_t& key = t_.key_of_[n];
  if (key != kUnset) return key;
  Entry& e = t_.entries_[n];
  e.clean = keywords::clean(e.text);
  if (e.clean.empty()) return key = kNone;
  std::string k = text::lower(e.clean);
  if (const auto it = t_.by_key_.find(k); it != t_.by_key_.end()) return key = it->second;
  const auto id = static_cast<std::uint32_t>(t_.keys_.size());
  t_.keys_.push_back(std::move(k));
  t_.by_key_.emplace(t_.keys_.back(), id);
  return key = id;
}

std::string_view KeywordTexts::View::clean(std::uint32_t n) {
  (void)key(n);
  // The clean form is stored only while the key is worked out, so the key is asked for first.
  return t_.entries_[n].clean;
}

// Sorts anew only when the number of keys has changed, which is enough because keys are only
// added. With keys zoo, ant, cat numbered 0, 1, 2 the ranks are 2, 0, 1. A rank read earlier may
// be out of date once a new key arrives.
std::uint32_t KeywordTexts::View::rank(std::uint32_t k) {
  if (t_.ranked_ != t_.keys_.size()) {
    std::vector<std::uint32_t> order(t_.keys_.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return t_.keys_[a] < t_.keys_[b]; });
    t_.rank_.assign(order.size(), 0);
    for (std::uint32_t r = 0; r < order.size(); ++r) t_.rank_[order[r]] = r;
    t_.ranked_ = t_.keys_.size();
  }
  return t_.rank_[k];
}

KeywordNumbers::Slot* KeywordNumbers::find(model::PhotoId id) {
  // An empty dense slot doesn't settle it: the id may have gone to sparse_ before dense_ grew past
  // it.
  if (id.value < dense_.size() && dense_[id.value].offset != kAbsent) return &dense_[id.value];
  const auto it = sparse_.find(id.value);
  return it == sparse_.end() ? nullptr : &it->second;
}

const KeywordNumbers::Slot* KeywordNumbers::find(model::PhotoId id) const {
  return const_cast<KeywordNumbers*>(this)->find(id);
}

bool KeywordNumbers::of(model::PhotoId id, std::span<const std::uint32_t>& out) const {
  const Slot* s = find(id);
  if (!s) return false;
  out = std::span<const std::uint32_t>(pool_.data() + s->offset, s->size);
  return true;
}

void KeywordNumbers::count(const Slot& s, bool in) {
  for (std::uint32_t i = 0; i < s.size; ++i) {
    const std::uint32_t n = pool_[s.offset + i];
    if (in) {
      if (n >= holders_.size()) holders_.resize(n + 1, 0);
      ++holders_[n];
    } else {
      --holders_[n];
    }
  }
}

void KeywordNumbers::add(model::PhotoId id, const std::vector<std::string>& keywords) {
  if (find(id)) throw base::Panic("photo keywords numbered twice");
  texts_->numbers(keywords, scratch_);
  // Each text once, where it first appears.
  std::size_t kept = 0;
  // Numbers 5, 7, 5 become 5, 7 in the same buffer. Without this, holders_ would count a photo
  // twice for one text.
  for (std::size_t i = 0; i < scratch_.size(); ++i)
    if (std::find(scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(kept), scratch_[i]) ==
        scratch_.begin() + static_cast<std::ptrdiff_t>(kept))
      scratch_[kept++] = scratch_[i];
  if (pool_.size() + kept >= kAbsent) compact();
  if (pool_.size() + kept >= kAbsent) throw base::Panic("photo keyword numbers exceed their array");
  const Slot slot{static_cast<std::uint32_t>(pool_.size()), static_cast<std::uint32_t>(kept)};
  pool_.insert(pool_.end(), scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(kept));
  // Ids are handed out in turn, so most fall in the plain array; one far
  // beyond the photos held goes to the table.
  const std::uint64_t bound = std::max<std::uint64_t>(4096, 2 * (photos_ + 1));
  // With 9,999 photos held the bound is 20,000: id 19,999 goes to the array and 20,000 to the
  // table, unless dense_ already reaches it.
  if (id.value < dense_.size() || id.value < bound) {
    if (id.value >= dense_.size()) dense_.resize(std::max<std::size_t>(id.value + 1, dense_.size() * 3 / 2));
    dense_[id.value] = slot;
  } else {
    sparse_[id.value] = slot;
  }
  count(slot, true);
  ++photos_;
}

void KeywordNumbers::remove(model::PhotoId id) {
  Slot* s = find(id);
  if (!s) return;
  count(*s, false);
  garbage_ += s->size;
  if (id.value < dense_.size() && &dense_[id.value] == s)
    *s = Slot{};
  else
    sparse_.erase(id.value);
  --photos_;
  // Removed runs stay in the pool until they exceed both 4096 numbers and half of it, which
  // spreads the cost of copying over many removals: in a pool of 10,000, 5,001 removed numbers
  // trigger it.
  if (garbage_ > 4096 && garbage_ > pool_.size() / 2) compact();
}

void KeywordNumbers::set(model::PhotoId id, const std::vector<std::string>& keywords) {
  remove(id);
  add(id, keywords);
}

void KeywordNumbers::compact() {
  std::vector<std::uint32_t> pool;
  pool.reserve(pool_.size() - garbage_);
  const auto move = [&](Slot& s) {
    const auto offset = static_cast<std::uint32_t>(pool.size());
    pool.insert(pool.end(), pool_.begin() + s.offset, pool_.begin() + s.offset + s.size);
    s.offset = offset;
  };
  for (Slot& s : dense_)
    if (s.offset != kAbsent) move(s);
  for (auto& [id, s] : sparse_) move(s);
  pool_ = std::move(pool);
  garbage_ = 0;
}

// ---- the catalog's keyword counts

KeywordNumbers* Catalog::numbers_mut() {
  auto numbers = numbers_.get();
  // Null means the numbers have not been built, so there is nothing to keep in step;
  // keyword_numbers() later reads the photos as they then are.
  if (!numbers) return nullptr;
  // Held here, by this catalog and by none else: the catalog's own.
  if (numbers.use_count() > 2) {
    // The copy has its own runs and counts but still points to the same text table, so a number
    // means the same in both.
    numbers = std::make_shared<KeywordNumbers>(*numbers);
    numbers_.set(numbers);
  }
  return numbers.get();
}

const KeywordNumbers& Catalog::keyword_numbers() const {
  if (auto numbers = numbers_.get()) return *numbers;
  auto made = std::make_shared<KeywordNumbers>();
  for (const auto& [id, photo] : d_->photos) made->add(id, photo->meta.keywords);
  return *numbers_.keep(std::move(made));
}

std::vector<Catalog::KeywordCount> Catalog::keyword_counts(const std::vector<model::PhotoId>& ids,
                                                           std::size_t& photos) const {
  const KeywordNumbers& numbers = keyword_numbers();
  // The photos, each once, in the order given.
  std::vector<std::span<const std::uint32_t>> lists;
  lists.reserve(ids.size());
  std::vector<bool> seen_dense(numbers.dense_bound(), false);
  std::unordered_set<std::uint64_t> seen_far;
  for (const model::PhotoId id : ids) {
    if (id.value < seen_dense.size()) {
      if (seen_dense[id.value]) continue;
      seen_dense[id.value] = true;
    } else if (!seen_far.insert(id.value).second) {
      continue;
    }
    if (std::span<const std::uint32_t> list; numbers.of(id, list)) lists.push_back(list);
  }
  photos = lists.size();

  // Holds the table's lock to the end of the method; calling numbers() on this table meanwhile
  // would lock the same mutex twice.
  KeywordTexts::View texts(numbers.texts());
  std::vector<std::uint32_t> count, first, last;
  std::vector<std::uint32_t> used;
  for (std::uint32_t p = 0; p < lists.size(); ++p) {
    for (const std::uint32_t n : lists[p]) {
      const std::uint32_t k = texts.key(n);
      if (k == KeywordTexts::kNone) continue;
      if (k >= count.size()) {
        const std::size_t size = std::max<std::size_t>(texts.keys(), k + 1);
        count.resize(size, 0);
        first.resize(size, 0);
        last.resize(size, UINT32_MAX);
      }
      if (last[k] == p) continue;  // another spelling of a key this photo has
      last[k] = p;
      if (count[k]++ == 0) {
        first[k] = n;
        used.push_back(k);
      }
    }
  }
  // In the keys' order: with many keys, each put at its rank and the
  // ranks read in turn; with few, sorted by rank.
  std::vector<std::uint32_t> order;
  // With 1,000 keys in the table, 63 used ones (63 * 16 = 1,008) take the first way and 62 (992)
  // the second. The loop above has already asked for all the keys needed, so the ranks hold still
  // here.
  if (used.size() * 16 >= texts.keys()) {
    order.assign(texts.keys(), KeywordTexts::kNone);
    for (const std::uint32_t k : used) order[texts.rank(k)] = k;
    std::erase(order, KeywordTexts::kNone);
  } else {
    order = used;
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return texts.rank(a) < texts.rank(b); });
  }
  std::vector<KeywordCount> out;
  out.reserve(order.size());
  for (const std::uint32_t k : order) {
    KeywordCount e{std::string(texts.clean(first[k])), count[k]};
    // The spelling in the keyword list wins over the one met first on a photo.
    if (!d_->keyword_list.empty())
      if (const auto it = d_->keyword_list.find(std::string(texts.key_text(k))); it != d_->keyword_list.end())
        e.keyword = it->second.path;
    out.push_back(std::move(e));
  }
  return out;
}

namespace {

bool ascii(std::string_view s) {
  for (const unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// under_lower: `path` is the keyword whose ASCII lower case is `lower`, or
// lies below it; texts beyond ASCII take the keyword rule itself.
bool under_lower(std::string_view path, std::string_view keyword, std::string_view lower, bool plain) {
  if (!plain || !ascii(path)) return keywords::is_under(path, keyword);
  if (path.size() < lower.size()) return false;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    char c = path[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  // The keyword must end at the text's end or at a "|", so "animals" does not take in "Animalsia".
  return path.size() == lower.size() || path[lower.size()] == '|';
}

}  // namespace

std::size_t Catalog::keyword_photo_count(std::string_view keyword) const {
  const KeywordNumbers& numbers = keyword_numbers();
  const bool plain = ascii(keyword);
  const std::string lower = text::ascii_lower(keyword);
  // The texts held by any photo that name the keyword or one below it.
  std::vector<std::uint32_t> matching;
  {
    KeywordTexts::View texts(numbers.texts());
    for (std::uint32_t n = 0; n < numbers.numbered(); ++n)
      if (numbers.holders(n) > 0 && under_lower(texts.text(n), keyword, lower, plain)) matching.push_back(n);
  }
  if (matching.empty()) return 0;
  // A photo holds a text's number at most once, so one text's holders are already the number of
  // photos.
  if (matching.size() == 1) return numbers.holders(matching.front());
  // Several: a photo may hold more than one of them.
  std::vector<bool> wanted(numbers.numbered(), false);
  for (const std::uint32_t n : matching) wanted[n] = true;
  std::size_t count = 0;
  numbers.each([&](std::span<const std::uint32_t> list) {
    for (const std::uint32_t n : list)
      if (wanted[n]) {
        ++count;
        // Ends this photo's list only, so a photo with both "Animals" and "Animals|Dogs" counts
        // once for "Animals".
        return;
      }
  });
  return count;
}

}  // namespace catalog
