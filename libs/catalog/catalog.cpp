/*
 * Holds the catalog's state behind loans to other threads and answers questions about it:
 * look-ups, checks, albums, date runs and folders. Reading goes straight to the shared Held, while
 * a non-const d_-> passes through State::own and Held::quiet, which settles the copies still owed
 * before the state may change. A loan begins in lend() and is settled once, by Lent::take, by
 * Lent::end or by quiet(); Owed::stage decides which side makes the copy and Held::out counts the
 * loans not yet settled. The stack index, tally and newest import time are derived from the state
 * and must be moved along with it. Functions returning an Op or a list of them only describe a
 * change and leave the catalog as it is.
 */
#include "catalog/catalog.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <set>
#include <unordered_set>
#include <vector>

#include "base/parallel.hpp"
#include "catalog/internal/id_runs.hpp"
#include "catalog/paths.hpp"
#include "catalog/text.hpp"

namespace catalog {

namespace {

// Adds `step` in modulo 2^64 arithmetic, so a step of 2^64 − 1 takes one away. A deleted photo
// flagged as a pick counts only as deleted.
void count_in(PhotoTally& into, const model::Photo& p, std::uint64_t step) {
  if (p.local) return;
  if (p.deleted) {
    into.deleted += step;
  } else {
    into.shown += step;
    if (p.flag == model::Flag::Pick) into.picks += step;
  }
}

// kCopyRun: photos a run when a copy takes the records' references on the
// pool (one each: far apart in memory, they cost most of the copy).
constexpr std::size_t kCopyRun = 8192;

// copy_state: a copy of `data`, the photo records shared; `read` is called
// once the copy no longer reads `data` (before its photo map is built).
CatalogData copy_state(const CatalogData& data, const std::function<void()>& read) {
  CatalogData out = without_photos(data);
  using Entry = std::pair<model::PhotoId, std::shared_ptr<const model::Photo>>;
  // Rounded up so that a remainder gets a run: 20000 photos give (20000 + 8191) / 8192 = 3. The
  // bounds delimit the runs, hence one more bound than runs.
  const auto bounds = internal::id_bounds(data.photos, (data.photos.size() + kCopyRun - 1) / kCopyRun);
  std::vector<std::vector<Entry>> runs(bounds.size() - 1);
  // Each task appends only to the vectors of its own runs, so no lock is needed.
  base::parallel_for(runs.size(), 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k)
      for (auto it = bounds[k]; it != bounds[k + 1]; ++it) runs[k].emplace_back(it->first, it->second);
  });
  // Every run has finished and `out` has the other members, so nothing below touches `data`.
  // Calling this any earlier would let the owner change the maps while they are being copied.
  read();
  // The runs follow the map's ascending ids, so each entry belongs at the very end and the hint
  // spares a search of the tree.
  for (auto& run : runs)
    for (auto& [id, photo] : run) out.photos.emplace_hint(out.photos.end(), id, std::move(photo));
  return out;
}

}  // namespace

// The initializers are positional: they must stay in the order in which CatalogData declares its
// members, the leading {} being the empty photo map.
CatalogData without_photos(const CatalogData& data) {
  // Every member but the photos (one left out would be a missing
  // initializer).
  return CatalogData{{},
                     data.albums,
                     data.next_photo,
                     data.next_album,
                     data.stacks,
                     data.next_stack,
                     data.label_names,
                     data.browsed,
                     data.keyword_list,
                     data.folder_records};
}

// When this returns, no loan reads `data` any more. Loans still waiting are copied here on the
// catalog's thread; those their own threads have begun are waited for.
void Catalog::Held::quiet() {
  // The acquire pairs with the release in settled(), so a borrower's reads of `data` are over
  // before the caller writes to it.
  if (out.load(std::memory_order_acquire) == 0) return;
  std::vector<std::shared_ptr<Owed>> now;
  {
    // The list is copied so that the mutex is free during the slow copying; settled() takes the
    // same mutex and would deadlock if it were still held here.
    std::lock_guard lock(mutex);
    now = owed;
  }
  // A copy its thread has not begun is made here, as the state is now.
  for (const auto& o : now) {
    std::uint32_t stage = Owed::kWaiting;
    // Failure means the borrower has already moved the stage on, to kTaking or kEnded; it settles
    // that loan itself and the wait at the end covers it.
    if (!o->stage.compare_exchange_strong(stage, Owed::kMaking, std::memory_order_acq_rel)) continue;
    try {
      // The callback does nothing because the loan is settled further down, after the finished
      // copy has been published.
      o->copy.emplace(copy_state(data, [] {}));
    } catch (...) {
      // Left to its thread, which is waited for below.
      o->stage.store(Owed::kWaiting, std::memory_order_release);
      // A borrower may be asleep in take() on kMaking; it wakes, finds kWaiting and makes the copy
      // itself.
      o->stage.notify_all();
      continue;
    }
    // Stored only after `copy` is complete: the release makes the copy visible to the borrower
    // that loads kMade with acquire.
    o->stage.store(Owed::kMade, std::memory_order_release);
    o->stage.notify_all();
    settled(o);
  }
  // Copies being taken on their threads are waited for.
  for (auto n = out.load(std::memory_order_acquire); n != 0; n = out.load(std::memory_order_acquire))
    out.wait(n, std::memory_order_acquire);
}

// Must run exactly once for each loan, or `out` would reach zero too early or never. Callers pass
// a pointer that is not itself an element of `owed`, so erasing does not disturb the value being
// compared.
void Catalog::Held::settled(const std::shared_ptr<Owed>& o) noexcept {
  {
    std::lock_guard lock(mutex);
    std::erase(owed, o);
  }
  // fetch_sub returns the value before the decrement, so 1 means this was the last loan. Only then
  // is quiet() woken, since it cannot go on while any are left.
  if (out.fetch_sub(1, std::memory_order_release) == 1) out.notify_all();
}

// The constness of the caller picks the operator: a non-const method that merely reads d_-> also
// lands here and settles the loans. A moved-from state gets a fresh, empty Held first.
CatalogData& Catalog::State::own() {
  if (!held_) held_ = std::make_shared<Held>();
  held_->quiet();
  return held_->data;
}

const CatalogData& Catalog::State::empty() {
  static const CatalogData none;
  return none;
}

// Registers a loan without copying anything. The Lent shares ownership of the Held, so the state
// outlives the catalog if the catalog goes first.
Catalog::Lent Catalog::lend() const {
  // A catalog moved from lends what it reads as: nothing.
  std::shared_ptr<Held> held = d_.held();
  if (!held) held = std::make_shared<Held>();
  auto owed = std::make_shared<Owed>();
  {
    std::lock_guard lock(held->mutex);
    held->owed.push_back(owed);
  }
  // Counted after push_back, so a failed insertion leaves the count right. Relaxed is enough
  // because quiet() runs on this same thread and sees its own increment.
  held->out.fetch_add(1, std::memory_order_relaxed);
  return Lent(std::move(held), std::move(owed));
}

Catalog::Lent& Catalog::Lent::operator=(Lent&& other) noexcept {
  if (this != &other) {
    // The loan held so far must be ended before it is overwritten; otherwise it would stay counted
    // in `out` and the catalog's next change would wait for it forever.
    end();
    held_ = std::move(other.held_);
    owed_ = std::move(other.owed_);
  }
  return *this;
}

// Loops until this thread claims the copy (kWaiting to kTaking) or finds one made for it (kMade).
// During kMaking it sleeps.
CatalogData Catalog::Lent::take() {
  if (!owed_) return {};
  CatalogData out;
  for (std::uint32_t stage = owed_->stage.load(std::memory_order_acquire);;
       stage = owed_->stage.load(std::memory_order_acquire)) {
    if (stage == Owed::kWaiting) {
      // A failed exchange means the catalog's thread claimed the copy in between, so the stage is
      // read again.
      if (!owed_->stage.compare_exchange_strong(stage, Owed::kTaking, std::memory_order_acq_rel)) continue;
      // The catalog's thread may change the state as soon as the copy no
      // longer reads it.
      bool read = false;
      // Reached from inside copy_state and again after it; `read` lets only the first call settle
      // the loan, so `out` drops by one and not two.
      const auto done = [&] {
        if (read) return;
        read = true;
        owed_->stage.store(Owed::kEnded, std::memory_order_release);
        held_->settled(owed_);
      };
      try {
        out = copy_state(held_->data, done);
      } catch (...) {
        // The copy may have failed before its callback ran. Settling here keeps the catalog's
        // thread from waiting on a loan nobody will finish.
        done();
        held_.reset();
        owed_.reset();
        throw;
      }
      done();
      break;
    }
    if (stage == Owed::kMade) {
      // No settled() call here: quiet() settled this loan when it finished the copy.
      out = std::move(*owed_->copy);
      break;
    }
    owed_->stage.wait(stage, std::memory_order_acquire);  // being made by the catalog's thread
  }
  held_.reset();
  owed_.reset();
  return out;
}

// Only a loan still in kWaiting is settled here. If the exchange fails, quiet() has claimed the
// copy and settles it, and the copy is freed with the last reference to the Owed.
void Catalog::Lent::end() noexcept {
  if (!owed_) return;
  // Not taken: the state is no longer read for it (one being made is
  // settled by the catalog's thread).
  std::uint32_t stage = Owed::kWaiting;
  if (owed_->stage.compare_exchange_strong(stage, Owed::kEnded, std::memory_order_acq_rel)) held_->settled(owed_);
  held_.reset();
  owed_.reset();
}

// Each run counts into a PhotoTally of its own and the results are summed on this thread, so the
// tasks share no counter.
void Catalog::retally() {
  // Counted in runs on the pool: a large library's records are many.
  constexpr std::size_t kRun = 8192;
  const auto bounds = internal::id_bounds(d_->photos, (d_->photos.size() + kRun - 1) / kRun);
  std::vector<PhotoTally> runs(bounds.size() - 1);
  base::parallel_for(runs.size(), 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k)
      for (auto it = bounds[k]; it != bounds[k + 1]; ++it) count_in(runs[k], *it->second, 1);
  });
  // Marked unknown instead of computed: moved() then ignores changes, and the next newest_import()
  // walks the records and stores the answer.
  newest_.set(Newest{false, {}, 0});
  tally_ = PhotoTally{};
  for (const PhotoTally& t : runs) {
    tally_.shown += t.shown;
    tally_.picks += t.picks;
    tally_.deleted += t.deleted;
  }
}

void Catalog::tally(const model::Photo& p, bool in) {
  // With shown at 5, a photo leaving adds 2^64 − 1 and the sum wraps round to 4.
  count_in(tally_, p, in ? 1 : std::uint64_t(-1));  // wraps back on leaving
  if (!p.local && !p.deleted) newest_.moved(p.imported, in);
}

// Only photos at the greatest time matter. Say time B is held by one photo: when it leaves,
// `holding` drops to 0 and B stays as a bound. An older photo at A entering then changes nothing,
// as others between A and B may exist; one at C above B becomes the newest outright.
void Catalog::KeptNewest::moved(const std::string& imported, bool in) {
  std::lock_guard lock(mutex_);
  Newest& n = newest_;
  if (!n.known) return;
  if (!in) {
    if (n.holding > 0 && imported == n.time) --n.holding;
  } else if (imported > n.time) {
    n.time = imported;
    n.holding = 1;
  } else if (imported == n.time) {
    ++n.holding;
  }
}

// Answers from the kept value while some photo holds it, or from the tally when no photo is shown.
// Otherwise it walks all the records and keeps the result.
std::optional<std::string> Catalog::newest_import() const {
  Newest n = newest_.get();
  if (n.known && n.holding > 0) return std::move(n.time);
  if (n.known && tally_.shown == 0) return std::nullopt;
  Newest walked;
  for (const auto& [id, p] : d_->photos) {
    if (p->deleted || p->local) continue;
    // The test on `holding` lets the first photo in even if its import time is empty, which would
    // not compare greater than the initial empty string.
    if (walked.holding == 0 || p->imported > walked.time) {
      walked.time = p->imported;
      walked.holding = 1;
    } else if (p->imported == walked.time) {
      ++walked.holding;
    }
  }
  newest_.set(walked);
  if (walked.holding == 0) return std::nullopt;
  return std::move(walked.time);
}

using model::AlbumId;
using model::PhotoId;
using model::StackId;

namespace {

constexpr std::uint64_t kMaxId = std::numeric_limits<std::uint64_t>::max();

// A counter of 0 is read as 1, so it hands out 1 and becomes 2. At 2^64 − 1 the counter stays put
// instead of wrapping to 0.
std::uint64_t take(std::uint64_t& counter) {
  const std::uint64_t id = counter == 0 ? 1 : counter;
  counter = id == kMaxId ? kMaxId : id + 1;
  return id;
}

}  // namespace

// ---- identities

PhotoId Catalog::alloc_photo_id() { return PhotoId{take(d_->next_photo)}; }
AlbumId Catalog::alloc_album_id() { return AlbumId{take(d_->next_album)}; }
StackId Catalog::alloc_stack_id() { return StackId{take(d_->next_stack)}; }

// ---- look-ups

const model::Photo* Catalog::photo(PhotoId id) const {
  const auto it = d_->photos.find(id);
  return it == d_->photos.end() ? nullptr : it->second.get();
}

std::shared_ptr<const model::Photo> Catalog::shared_photo(PhotoId id) const {
  const auto it = d_->photos.find(id);
  return it == d_->photos.end() ? nullptr : it->second;
}

// The pointer leads into the map's own node, so it is good only while the catalog keeps that
// album.
const model::Album* Catalog::album(AlbumId id) const {
  const auto it = d_->albums.find(id);
  return it == d_->albums.end() ? nullptr : &it->second;
}

const model::Stack* Catalog::stack(StackId id) const {
  const auto it = d_->stacks.find(id);
  return it == d_->stacks.end() ? nullptr : &it->second;
}

const model::Stack* Catalog::stack_of(PhotoId photo) const {
  // The index has room for one stack a photo. When stacks overlap, only a walk in id order can
  // tell which comes first.
  if (stacks_overlap_) {
    for (const auto& [id, s] : d_->stacks)
      if (std::find(s.photos.begin(), s.photos.end(), photo) != s.photos.end()) return &s;
    return nullptr;
  }
  const auto it = stacked_.find(photo);
  return it == stacked_.end() ? nullptr : stack(it->second);
}

void Catalog::index_stacks() {
  stacked_.clear();
  stacks_overlap_ = false;
  for (const auto& [sid, s] : d_->stacks) index_stack(sid, s);
}

// The first stack indexed keeps the photo and a different one only raises the flag. A photo listed
// twice in the same stack is no overlap.
void Catalog::index_stack(StackId id, const model::Stack& stack) {
  for (const PhotoId p : stack.photos) {
    const auto [it, fresh] = stacked_.try_emplace(p, id);
    if (!fresh && it->second != id) stacks_overlap_ = true;
  }
}

// An entry naming another stack is left alone. The overlap flag is not lowered here;
// index_stacks() does that when it rebuilds the index.
void Catalog::unindex_stack(StackId id, const model::Stack& stack) {
  for (const PhotoId p : stack.photos) {
    const auto it = stacked_.find(p);
    if (it != stacked_.end() && it->second == id) stacked_.erase(it);
  }
}

std::optional<std::string> Catalog::listed_path(std::string_view path) const {
  const auto it = d_->keyword_list.find(keywords::key(path));
  if (it == d_->keyword_list.end()) return std::nullopt;
  return it->second.path;
}

std::optional<keywords::KeywordInfo> Catalog::keyword_info(std::string_view path) const {
  const auto it = d_->keyword_list.find(keywords::key(path));
  if (it == d_->keyword_list.end()) return std::nullopt;
  return it->second.info;
}

std::string Catalog::label_name(model::ColorLabel label) const {
  if (const auto it = d_->label_names.find(label); it != d_->label_names.end()) return it->second;
  return std::string(model::display_name(label));
}

std::optional<std::string> Catalog::custom_label_name(model::ColorLabel label) const {
  if (const auto it = d_->label_names.find(label); it != d_->label_names.end()) return it->second;
  return std::nullopt;
}

std::optional<model::ColorLabel> Catalog::label_from_name(std::string_view name) const {
  const std::string_view t = text::trim(name);
  const std::string l = text::lower(t);
  // Custom names win over built-in ones: if the green label is renamed "Red", then " red " finds
  // green.
  for (const auto& [label, custom] : d_->label_names)
    if (text::lower(text::trim(custom)) == l) return label;
  return model::label_of_word(t);
}

// ---- checks used by the operations

std::expected<void, CatalogError> Catalog::validate_stack(StackId id, const std::vector<PhotoId>& members) const {
  // Besides the rule itself, this guarantees that order[0] exists below.
  if (members.size() < 2) return std::unexpected(CatalogError::invalid("a stack needs at least two photos"));
  // Most stacks are a few photos: those are compared pair by pair, and
  // found in id order in one walk of the photos (each a step or two on
  // from the one before) instead of one search each.
  constexpr std::size_t kFew = 16;
  const bool few = members.size() <= kFew;
  std::array<bool, kFew> present{};
  if (few) {
    std::array<std::pair<PhotoId, std::size_t>, kFew> order;
    // Each id carries its place in `members`, so that after sorting by id the result can be filed
    // under the original position.
    for (std::size_t i = 0; i < members.size(); ++i) order[i] = {members[i], i};
    std::sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(members.size()));
    auto it = d_->photos.lower_bound(order[0].first);
    for (std::size_t k = 0; k < members.size(); ++k) {
      const PhotoId m = order[k].first;
      // With photos 10 to 20 and members {14, 11}, the walk starts at 11 and sets present[1], then
      // takes three steps to 14 and sets present[0]. After four steps short of the target, a
      // search takes over.
      for (int step = 0; step < 4 && it != d_->photos.end() && it->first < m; ++step) ++it;
      if (it != d_->photos.end() && it->first < m) it = d_->photos.lower_bound(m);
      present[order[k].second] = it != d_->photos.end() && it->first == m;
    }
  }
  std::unordered_set<PhotoId> seen;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const PhotoId m = members[i];
    const bool twice = few ? std::find(members.begin(), members.begin() + static_cast<std::ptrdiff_t>(i), m) !=
                                 members.begin() + static_cast<std::ptrdiff_t>(i)
                           : !seen.insert(m).second;
    // Members are checked in the order given, a repeat before a missing photo, so the error names
    // the first offending member.
    if (twice) return std::unexpected(CatalogError::invalid("photo " + model::to_string(m) + " twice in a stack"));
    if (!(few ? present[i] : d_->photos.contains(m))) return std::unexpected(CatalogError::no_such_photo(m));
  }
  const auto elsewhere = [&] {
    if (stacks_overlap_) {
      // For a small stack `seen` was never filled; it is filled here only when overlapping stacks
      // force the walk.
      if (seen.empty()) seen.insert(members.begin(), members.end());
      for (const auto& [sid, s] : d_->stacks) {
        // The stack being validated is passed over, so a new member list may keep photos it
        // already has.
        if (sid == id) continue;
        for (const auto m : s.photos)
          if (seen.contains(m)) return true;
      }
      return false;
    }
    return std::any_of(members.begin(), members.end(), [&](PhotoId m) {
      const auto it = stacked_.find(m);
      return it != stacked_.end() && it->second != id;
    });
  };
  if (elsewhere()) return std::unexpected(CatalogError::invalid("a photo can be in only one stack"));
  return {};
}

std::expected<void, CatalogError> Catalog::validate_rules(const query::Filter& filter) const {
  if (filter.rule_set && filter.rule_set->group_depth() > rules::kMaxStoredGroups)
    return std::unexpected(CatalogError::invalid(rules::too_deep_text()));
  if (filter.deleted) return std::unexpected(CatalogError::invalid("smart album rules can't select deleted photos"));
  if (filter.album) {
    const model::Album* a = album(*filter.album);
    // An ordinary album passes, and so does an id the catalog has no album for.
    if (a != nullptr && a->is_smart())
      return std::unexpected(CatalogError::invalid("smart album rules can't reference another smart album"));
  }
  return {};
}

// Album and stack changes come first in the batch and the photo removals last. Repeated ids in
// `ids` collapse in the set.
Op Catalog::delete_photos_permanently_ops(const std::vector<PhotoId>& ids) const {
  const std::set<PhotoId> given(ids.begin(), ids.end());
  ops::Batch batch;
  for (const auto& [aid, a] : d_->albums) {
    // A cover naming a removed photo goes too, as the repair at load would
    // clear it.
    if (a.cover && given.contains(*a.cover) && d_->photos.contains(*a.cover))
      batch.ops.emplace_back(ops::SetAlbumCover{aid, std::nullopt});
    if (std::none_of(a.photos.begin(), a.photos.end(), [&](PhotoId p) { return given.contains(p); })) continue;
    std::vector<PhotoId> rest;
    for (const auto p : a.photos)
      if (!given.contains(p)) rest.push_back(p);
    // An album left with no photos is kept, with an empty list.
    batch.ops.emplace_back(ops::SetAlbumPhotos{aid, std::move(rest)});
  }
  for (const auto& [sid, s] : d_->stacks) {
    if (std::none_of(s.photos.begin(), s.photos.end(), [&](PhotoId p) { return given.contains(p); })) continue;
    // Members the catalog no longer holds are left out too, so that the new
    // member list passes the stack checks.
    std::vector<PhotoId> rest;
    for (const auto p : s.photos)
      if (!given.contains(p) && d_->photos.contains(p)) rest.push_back(p);
    // Removing 2 and 3 from a stack {1, 2, 3} leaves only {1}, too few for a stack, so the stack
    // itself goes.
    if (rest.size() >= 2)
      batch.ops.emplace_back(ops::SetStack{sid, std::move(rest), s.collapsed});
    else
      batch.ops.emplace_back(ops::RemoveStack{sid});
  }
  // Ids the catalog does not hold get no RemovePhoto, although the albums and stacks above are
  // still cleared of them.
  for (const auto id : given)
    if (d_->photos.contains(id)) batch.ops.emplace_back(ops::RemovePhoto{id});
  return Op(std::move(batch));
}

// ---- albums

bool Catalog::album_contains(AlbumId id, const model::Photo& photo) const {
  const model::Album* a = album(id);
  if (a == nullptr) return false;
  // An ordinary album holds its listed photos even when they are deleted, whereas a smart album
  // never holds a deleted one. Callers that want visible photos only, as album_count() does, must
  // test that themselves.
  if (!a->smart) return std::find(a->photos.begin(), a->photos.end(), photo.id) != a->photos.end();
  if (photo.deleted) return false;
  const query::Filter& filter = *a->smart;
  return rules::smart_album_holds(id, photo.id, [&] { return filter.matches(photo, *this); });
}

std::uint64_t Catalog::album_count(AlbumId id) const {
  const model::Album* a = album(id);
  if (a == nullptr) return 0;
  std::uint64_t n = 0;
  if (!a->smart) {
    std::unordered_set<PhotoId> seen;
    for (const auto p : a->photos) {
      const model::Photo* photo = this->photo(p);
      if (photo != nullptr && !photo->deleted && seen.insert(p).second) ++n;
    }
    return n;
  }
  // A smart album stores no members, so its filter is tried on each photo in turn.
  for (const auto& [pid, photo] : d_->photos)
    if (album_contains(id, *photo)) ++n;
  return n;
}

std::vector<AlbumId> Catalog::albums_of(PhotoId id) const {
  std::vector<AlbumId> out;
  const model::Photo* p = photo(id);
  if (p == nullptr) return out;
  for (const auto& [aid, a] : d_->albums)
    if (album_contains(aid, *p)) out.push_back(aid);
  return out;
}

namespace {

// The comparison goes through the members in declaration order, so their order is the sort order.
// False sorts before true, which is why the flags are negated: folders and ordered albums come
// first. The closing id leaves no ties, so the unstable std::sort still gives one fixed result.
struct SiblingKey {
  bool not_folder;
  bool no_order;
  std::uint32_t order;
  std::string name;
  std::uint64_t id;
  auto operator<=>(const SiblingKey&) const = default;
};

SiblingKey sibling_key(const model::Album& a) {
  // The 0 standing in for a missing order never competes with a real one, because no_order is
  // compared first.
  return SiblingKey{!a.folder, !a.order.has_value(), a.order.value_or(0), text::lower(a.name), a.id.value};
}

// The keys are built once for each album, as lower-casing the names inside the comparison would
// repeat that work many times over.
void sort_siblings(std::vector<const model::Album*>& list) {
  std::vector<std::pair<SiblingKey, const model::Album*>> keyed;
  keyed.reserve(list.size());
  for (const auto* a : list) keyed.emplace_back(sibling_key(*a), a);
  std::sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  for (std::size_t i = 0; i < list.size(); ++i) list[i] = keyed[i].second;
}

}  // namespace

std::vector<const model::Album*> Catalog::album_children(std::optional<AlbumId> parent) const {
  std::vector<const model::Album*> out;
  for (const auto& [id, a] : d_->albums)
    if (a.parent == parent) out.push_back(&a);
  sort_siblings(out);
  return out;
}

// Top-level albums are filed under std::nullopt. A parent without children has no entry, so look
// it up with find.
std::unordered_map<std::optional<AlbumId>, std::vector<const model::Album*>> Catalog::album_children_by_parent() const {
  std::unordered_map<std::optional<AlbumId>, std::vector<const model::Album*>> out;
  for (const auto& [id, a] : d_->albums) out[a.parent].push_back(&a);
  for (auto& [parent, list] : out)
    if (list.size() > 1) sort_siblings(list);
  return out;
}

bool Catalog::album_children_are_ordered(std::optional<AlbumId> parent) const {
  return std::any_of(d_->albums.begin(), d_->albums.end(),
                     [&](const auto& e) { return e.second.parent == parent && e.second.order.has_value(); });
}

// Follows the tests with an explicit stack. If A tests B and B tests C, then A reaches C: A yields
// B, which is pushed, and B's tests contain C. An album does not reach itself unless a chain of
// tests leads back to it.
bool Catalog::album_reaches(AlbumId from, AlbumId to) const {
  std::vector<AlbumId> stack{from};
  std::unordered_set<AlbumId> visited;
  while (!stack.empty()) {
    const AlbumId id = stack.back();
    stack.pop_back();
    // Without this, smart albums that test each other in a circle would keep the loop going
    // forever.
    if (!visited.insert(id).second) continue;
    const model::Album* a = album(id);
    if (a == nullptr || !a->smart) continue;
    const auto tested = a->smart->albums_tested();
    if (std::find(tested.begin(), tested.end(), to) != tested.end()) return true;
    stack.insert(stack.end(), tested.begin(), tested.end());
  }
  return false;
}

std::optional<rules::Problem> Catalog::album_filter_problem(const query::Filter& filter,
                                                            std::optional<AlbumId> album) const {
  if (!filter.album || !album) return std::nullopt;
  const AlbumId t = *filter.album;
  // The album naming itself needs its own comparison, since album_reaches() does not count its
  // starting point.
  if (t != *album && !album_reaches(t, *album)) return std::nullopt;
  return rules::Problem{{},
                        "its album filter (album " + std::to_string(t.value) + ") would make this album include itself",
                        std::string("album"),
                        rules::ProblemKind::AlbumIncludesItself};
}

std::vector<rules::Problem> Catalog::smart_album_problems(AlbumId id) const {
  std::vector<rules::Problem> out;
  const model::Album* a = album(id);
  if (a == nullptr || !a->smart) return out;
  if (auto p = album_filter_problem(*a->smart, id)) out.push_back(std::move(*p));
  if (a->smart->rule_set) {
    // The upgrade is done on a copy, so the stored rules stay as they are.
    rules::RuleSet upgraded = *a->smart->rule_set;
    upgraded.upgrade();
    auto more = rules::check_for(upgraded, *this, id);
    out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  return out;
}

std::optional<AlbumId> Catalog::quick_collection() const {
  for (const auto& [id, a] : d_->albums)
    if (a.quick) return id;
  return std::nullopt;
}

// ---- dates

std::vector<dates::DateRun> Catalog::date_runs(const std::vector<PhotoId>& ids, query::SortKey key,
                                               dates::GroupBy group) const {
  std::vector<dates::DateRun> runs;
  if (ids.empty() || group == dates::GroupBy::None) return runs;
  if (key != query::SortKey::CaptureDate && key != query::SortKey::ImportDate && key != query::SortKey::EditDate)
    return runs;
  // Lengths of the prefix of "YYYY-MM-DD" that names the group: 7 for a month, 4 for a year and 10
  // for a day.
  const std::size_t len = group == dates::GroupBy::Month ? 7 : group == dates::GroupBy::Year ? 4 : 10;
  std::unordered_map<PhotoId, StackId> stack_of_photo;
  for (const auto& [sid, s] : d_->stacks)
    for (const auto p : s.photos) stack_of_photo[p] = sid;
  // A stack takes the date key of its first member in `ids`, and the members after it reuse that
  // key, so a stack spanning midnight is not split over two days.
  std::unordered_map<StackId, std::string> stack_keys;
  auto date_key = [&](PhotoId id) -> std::string {
    const model::Photo* p = photo(id);
    if (p == nullptr) return {};
    const std::string* text = nullptr;
    if (key == query::SortKey::CaptureDate)
      text = p->captured ? &*p->captured : nullptr;
    else if (key == query::SortKey::ImportDate)
      text = &p->imported;
    else
      text = p->edited ? &*p->edited : nullptr;
    // Missing, short or malformed dates give the empty key, so neighbouring undated photos form a
    // run together.
    if (text == nullptr || text->size() < 10 || !stacks::iso_seconds(std::string_view(*text).substr(0, 10))) return {};
    return text->substr(0, len);
  };
  for (std::size_t i = 0; i < ids.size(); ++i) {
    std::string k;
    if (const auto s = stack_of_photo.find(ids[i]); s != stack_of_photo.end()) {
      auto [it, fresh] = stack_keys.try_emplace(s->second);
      if (fresh) it->second = date_key(ids[i]);
      k = it->second;
    } else {
      k = date_key(ids[i]);
    }
    // Only neighbours are joined: keys A, A, B, A give three runs, starting at 0, 2 and 3 with
    // counts 2, 1 and 1.
    if (!runs.empty() && runs.back().key == k) {
      ++runs.back().count;
    } else {
      // Made before `k` is moved into the run, since it is read from `k`.
      std::string label = dates::group_label(k);
      runs.push_back(dates::DateRun{std::move(k), std::move(label), i, 1});
    }
  }
  return runs;
}

// ---- folders

std::vector<folders::FolderNode> Catalog::folder_tree() const {
  std::map<std::string, std::uint64_t> per_folder;
  for (const auto& [id, p] : d_->photos) {
    if (p->deleted || p->local) continue;
    const std::string* path = model::file_path(p->source);
    if (path == nullptr) continue;
    if (const auto folder = folders::folder_of_path(*path)) ++per_folder[std::string(*folder)];
  }
  std::map<std::string, folders::Level> levels;
  std::vector<std::string> roots;
  // Inserts the missing levels from the root down to each folder. Several folders can share a
  // level; the first one met gives it its name and path.
  for (const auto& [folder, count] : per_folder) {
    const auto placed = folders::place(folder);
    if (!placed) continue;
    const std::string root_key = query::folder_key(placed->root);
    if (!levels.contains(root_key)) {
      levels[root_key] = folders::Level{placed->name, placed->root, {}, 0, true};
      roots.push_back(root_key);
    }
    // A root of "/" starts as the empty string, so that parts a and b give "/a" and "/a/b" and not
    // "//a".
    std::string running = placed->root == "/" ? std::string() : placed->root;
    std::string previous = root_key;
    for (const auto& part : placed->parts) {
      running += "/" + part;
      std::string q = query::folder_key(running);
      if (!levels.contains(q)) {
        levels[q] = folders::Level{part, running, {}, 0, false};
        levels[previous].children.push_back(q);
      }
      previous = std::move(q);
    }
    // `previous` is now the deepest level, or the root if there were no parts. Levels above it get
    // nothing from this folder in `own`.
    levels[previous].own += count;
  }
  std::vector<folders::FolderNode> nodes;
  for (const auto& key : roots)
    if (auto n = folders::build(key, levels, d_->folder_records)) nodes.push_back(std::move(*n));
  folders::sort(nodes);
  std::vector<std::string> other_roots;
  for (const auto& n : nodes)
    if (n.path != "/") other_roots.push_back(n.path);
  folders::mark_selectable(nodes, other_roots);
  return nodes;
}

std::optional<folders::FolderRecord> Catalog::folder_record(std::string_view path) const {
  const auto key = folders::record_key(path);
  if (!key) return std::nullopt;
  const auto it = d_->folder_records.find(*key);
  if (it == d_->folder_records.end()) return std::nullopt;
  return it->second;
}

Op Catalog::folder_label_op(std::string_view path, std::optional<model::ColorLabel> label) const {
  // Clearing a label passes a record whose label is none, not std::nullopt as
  // folder_records_follow() does.
  return ops::SetFolderRecord{std::string(path), folders::FolderRecord{label}};
}

// Moving /a to /b with a record on /a/x first clears the records within /a and /b, then sets the
// one from /a/x on /b/x. Records that were under the target do not survive.
std::vector<Op> Catalog::folder_records_follow(std::string_view from, std::string_view to) const {
  std::vector<Op> out;
  const auto f = folders::record_key(from);
  const auto t = folders::record_key(to);
  if (!f || !t || *f == *t) return out;
  // These must precede the ops that set records: a new key can equal a cleared one, and clearing
  // it afterwards would lose the moved record.
  for (const auto& [key, record] : d_->folder_records)
    if (query::key_within(key, *f) || query::key_within(key, *t)) out.emplace_back(ops::SetFolderRecord{key, std::nullopt});
  // Without its trailing slashes a target of "/" becomes empty, so a part x gives "/x" and not
  // "//x".
  std::string base = *t;
  while (!base.empty() && base.back() == '/') base.pop_back();
  for (const auto& [key, record] : d_->folder_records) {
    if (!query::key_within(key, *f)) continue;
    const auto rest = query::folder_rest(key, *f);
    if (!rest) continue;
    std::string path = *t;
    // An empty rest is the moved folder's own record, which goes to the target key as it stands.
    if (!rest->empty()) {
      path = base;
      for (const auto& c : *rest) path += "/" + c;
    }
    out.emplace_back(ops::SetFolderRecord{query::folder_key(path), record});
  }
  return out;
}

}  // namespace catalog
